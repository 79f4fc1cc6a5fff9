#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/program_folder.h"
#include "platform/http/server.h"
#include "platform/sharedfile/shared_file.h"
#include "service/http_frontend.h"
#include "service/log.h"
#include "tests/platform/http/test_client.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using quillet_test::Exchange;
using quillet_test::Get;
using quillet_test::WireAnswer;

constexpr std::string_view kEmptyBody = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
constexpr std::string_view kParams = R"({"res":"1","description":"Desk \u00e9",)"
                                     "\"name\":\"Scan \xC4\x80\xC3\xA9\"}";
// As it arrives: U+0100 has no byte of its own, U+00E9 is one byte.
constexpr std::string_view kParamsOnWire = R"({"res":"1","description":"Desk \u00e9",)"
                                           "\"name\":\"Scan ?\xE9\"}";

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened gives an empty string, not an error, so a log that does not exist
  // yet reads as no lines.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a request can ask for it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A program folder with docroot and its files, a machine root of its own, and the front end
// behind a real server on 127.0.0.1.
class FrontEndTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and base_ may be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "quillet-front-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ::setenv("QUILLET_ROOT", (base_ / "root").c_str(), 1);
    fs::create_directories(base_ / "root");
    program_ = base_ / "program";
    docroot_ = program_ / "docroot";
    SetProgramFolderForTesting(program_);
    for (const char* name : {"index.html", "page.htm", "IMAGE.JPG", "a.jpeg", "pic.png", "pic.gif",
                             "notes.txt", "tmp/45901.5.jpg"}) {
      WriteFile(docroot_ / name, std::string("content of ") + name);
    }
    // Left empty here; the symbolic link test points a link at this folder.
    fs::create_directories(docroot_ / "temp");
    // Both secrets lie outside docroot. The folder docrootX begins with docroot's full path, so a
    // check that compared path prefixes without a separator would take its file for one inside.
    WriteFile(program_ / "secret.txt", "SECRET");
    WriteFile(program_ / "docrootX" / "secret.txt", "SECRET");

    FrontEndHooks hooks;
    hooks.server_running = [this] { return gate_.load(); };
    hooks.build_params_json = [] { return std::string(kParams); };
    auto record = [this](const char* name, std::optional<std::string> reply) {
      return [this, name, reply](const std::string& q, const std::string& ip) {
        std::lock_guard lock(mutex_);
        hook_calls_.push_back(std::string(name) + " " + q + " " + ip);
        return reply;
      };
    };
    hooks.start_scan = record("start_scan", R"({"res":"1","error":"Started"})");
    // No reply at all, unlike the other two: the routing table expects the plain 200 page for it
    // instead of JSON.
    hooks.get_image = record("get_image", std::nullopt);
    hooks.start_trans = record("start_trans", R"({"res":"1"})");
    // The front end must exist before the server is started, because the handler below
    // dereferences front_ for every request.
    front_ = std::make_unique<HttpFrontEnd>(docroot_, std::move(hooks));
    // Port 0 lets the system choose a free port, so the real number can be read only once the
    // server is active.
    server_.AddBinding("127.0.0.1", 0);
    server_.OnCommandGet(
        [this](const platform::http::Request& request, platform::http::Response& response) {
          front_->IdHTTPServer1CommandGet(request, response);
        });
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }

  void TearDown() override {
    // Stopping comes first because the handler uses front_, mutex_ and hook_calls_. The last two
    // are declared after server_ and so are destroyed before it; the server must not still be
    // running by then.
    server_.SetActive(false);
    std::error_code ec;
    // With the error code overload a failed clean-up does not throw and so does not fail the test.
    fs::remove_all(base_, ec);
  }

  // The messages of the log lines, without their date and time.
  std::vector<std::string> LogMessages() {
    // Each element is everything up to the line's CR LF, so callers compare only the end of it
    // with EndsWith.
    std::vector<std::string> out;
    const std::string text = ReadFile(LogFilePath());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      // A last line without CR LF still counts. For "a\r\nb\r\n" start goes 0, 3, 6 and the loop
      // ends with two lines and no empty third one.
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }

  std::vector<std::string> HookCalls() {
    // Returns a copy made under the lock, since the hooks append from the server's side while the
    // test reads.
    std::lock_guard lock(mutex_);
    return hook_calls_;
  }

  fs::path base_, program_, docroot_;
  // Atomic because the test sets it while the server's handler reads it. It starts open, so only
  // tests about the closed gate need to touch it.
  std::atomic<bool> gate_{true};
  std::unique_ptr<HttpFrontEnd> front_;
  platform::http::HttpServer server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> hook_calls_;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test must come first: the subtraction is unsigned and would wrap for a tail longer
  // than the text, and compare would then throw.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// One request together with everything it must cause. An empty log or hook is a claim too: nothing
// may be logged or called.
struct RouteCase {
  std::string method;
  std::string target;
  bool gate;
  bool without_index;  // index.html removed first
  std::string type;    // Content-Type received
  std::string body;    // "file:<name>" for a docroot file's bytes
  std::string log;     // the one line logged, "" for none
  std::string hook;    // the one hook call, "" for none
};

// GoogleTest finds this overload by the argument's type and names the request when a case fails,
// instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

// Each case gets a fixture of its own, so removing index.html or closing the gate in one case does
// not reach the next.
class Routing : public FrontEndTest, public testing::WithParamInterface<RouteCase> {};

const std::string kHtml = "text/html; charset=ISO-8859-1";
// Expected both for files whose extension has no type of its own and for the plain 200 page.
const std::string kDefault = "text/html; charset=utf-8";
const std::string kJson = "application/json";
const std::string kEmpty(kEmptyBody);
const std::string kNotRunning(kNotRunningReply);
const std::string kGetpar = "Getting scanner parameters 127.0.0.1";
// The query is expected in upper case but not percent-decoded: nonsense;a is logged as NONSENSE;A,
// and GETPAR%3B stays as it is.
std::string BadParams(const std::string& q) { return "Bad params: \"" + q + "\" from: 127.0.0.1"; }

TEST_P(Routing, AnswersAsDescribed) {
  const RouteCase& c = GetParam();
  gate_ = c.gate;
  // Without index.html the target "/" no longer names a file, so "/?GETPAR" falls through to the
  // command.
  if (c.without_index) fs::remove(docroot_ / "index.html");
  const WireAnswer a = Get(port_, c.target, c.method);
  ASSERT_TRUE(a.complete) << a.raw;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), c.type);
  std::string body = c.body;
  // The five characters of "file:" are cut off and the rest is a path below docroot, read now so
  // that the comparison uses the bytes on disk.
  if (body.rfind("file:", 0) == 0) body = ReadFile(docroot_ / body.substr(5));
  // Checked against the full body for HEAD as well: the length must be announced although no body
  // follows.
  EXPECT_EQ(a.Header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(a.body, c.method == "HEAD" ? "" : body);
  const auto log = LogMessages();
  if (c.log.empty()) {
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector. The hook check below relies on the same.
    EXPECT_TRUE(log.empty()) << log.front();
  } else {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(EndsWith(log[0], " " + c.log)) << log[0];
  }
  const auto calls = HookCalls();
  if (c.hook.empty()) {
    EXPECT_TRUE(calls.empty()) << calls.front();
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.hook);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Routing,
    testing::Values(
        // Files are answered whatever the query and whatever the gate.
        RouteCase{"GET", "/", true, false, kHtml, "file:index.html", "", ""},
        RouteCase{"GET", "/?GETPAR", true, false, kHtml, "file:index.html", "", ""},
        RouteCase{"GET", "/?GETPAR", true, true, kJson, std::string(kParamsOnWire), kGetpar, ""},
        RouteCase{"GET", "/index.html?STARTSCAN;300;0|0|8.5|11;COLOR", true, false, kHtml,
                  "file:index.html", "", ""},
        RouteCase{"GET", "/index.html", false, false, kHtml, "file:index.html", "", ""},
        RouteCase{"GET", "/page.htm", true, false, kHtml, "file:page.htm", "", ""},
        RouteCase{"GET", "/tmp/45901.5.jpg?GETPAR", true, false, "image/jpeg",
                  "file:tmp/45901.5.jpg", "", ""},
        RouteCase{"GET", "/tmp\\45901.5.jpg", true, false, "image/jpeg", "file:tmp/45901.5.jpg", "",
                  ""},
        RouteCase{"GET", "/pic.png", true, false, "image/jpeg", "file:pic.png", "", ""},
        RouteCase{"GET", "/pic.gif", true, false, "image/jpeg", "file:pic.gif", "", ""},
        RouteCase{"GET", "/IMAGE.JPG", true, false, kDefault, "file:IMAGE.JPG", "", ""},
        RouteCase{"GET", "/a.jpeg", true, false, kDefault, "file:a.jpeg", "", ""},
        RouteCase{"GET", "/notes.txt", true, false, kDefault, "file:notes.txt", "", ""},
        RouteCase{"HEAD", "/tmp/45901.5.jpg", true, false, "image/jpeg", "file:tmp/45901.5.jpg", "",
                  ""},
        RouteCase{"POST", "/index.html", true, false, kHtml, "file:index.html", "", ""},
        // Commands.
        RouteCase{"GET", "/cmd?GETPAR", true, false, kJson, std::string(kParamsOnWire), kGetpar,
                  ""},
        RouteCase{"GET", "/x?getpar", true, false, kJson, std::string(kParamsOnWire), kGetpar, ""},
        RouteCase{"GET", "/x?GETPAR;anything", true, false, kJson, std::string(kParamsOnWire),
                  kGetpar, ""},
        RouteCase{"HEAD", "/cmd?GETPAR", true, false, kJson, std::string(kParamsOnWire), kGetpar,
                  ""},
        RouteCase{"POST", "/cmd?GETPAR", true, false, kJson, std::string(kParamsOnWire), kGetpar,
                  ""},
        RouteCase{"GET", "/x?GETPAR%3B", true, false, kDefault, kEmpty, BadParams("GETPAR%3B"), ""},
        RouteCase{"GET", "/x?nonsense;a", true, false, kDefault, kEmpty, BadParams("NONSENSE;A"),
                  ""},
        RouteCase{"GET", "/tmp/", true, false, kDefault, kEmpty, BadParams(""), ""},
        RouteCase{"GET", "/tmp", true, false, kDefault, kEmpty, BadParams(""), ""},
        RouteCase{"GET", "index.html", true, false, kDefault, kEmpty, BadParams(""), ""},
        RouteCase{"GET", "/../secret.txt", true, false, kDefault, kEmpty, BadParams(""), ""},
        RouteCase{"GET", "/tmp/..%5C..%5Csecret.txt", true, false, kDefault, kEmpty, BadParams(""),
                  ""},
        RouteCase{"GET", "/x?startscan;300;0|0|8.5|11;color", true, false, kJson,
                  R"({"res":"1","error":"Started"})", "",
                  "start_scan STARTSCAN;300;0|0|8.5|11;COLOR 127.0.0.1"},
        RouteCase{"GET", "/x?GETIMAGE;45901.5", true, false, kDefault, kEmpty, "",
                  "get_image GETIMAGE;45901.5 127.0.0.1"},
        RouteCase{"GET", "/x?StartTrans;more", true, false, kJson, R"({"res":"1"})", "",
                  "start_trans STARTTRANS;MORE 127.0.0.1"},
        // The gate closes every command, unlogged; other methods never reach the handler.
        RouteCase{"GET", "/x?NONSENSE", false, false, kJson, kNotRunning, "", ""},
        RouteCase{"GET", "/x", false, false, kJson, kNotRunning, "", ""},
        RouteCase{"GET", "/x?STARTSCAN;300;0|0|8.5|11;COLOR", false, false, kJson, kNotRunning, "",
                  ""},
        RouteCase{"DELETE", "/x?STARTTRANS", true, false, kDefault, kEmpty, "", ""},
        RouteCase{"DELETE", "/index.html", true, false, kDefault, kEmpty, "", ""},
        RouteCase{"PUT", "/index.html", true, false, kDefault, kEmpty, "", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// /eSCL and what lies below it go to the eSCL endpoint with every method, whatever the gate and
// even where docroot holds a file of that name; a look-alike path is an ordinary request.
TEST_F(FrontEndTest, EsclPathsGoToTheEsclEndpoint) {
  // A real file under the same name: if docroot were searched first, this file would be found
  // instead of the endpoint.
  WriteFile(docroot_ / "eSCL" / "ScannerStatus", "a file");
  std::vector<std::string> seen;
  FrontEndHooks hooks;
  // The gate stays closed for the whole test, so a 204 shows that eSCL requests pass it, and the
  // not-running reply shows that the look-alikes do not.
  hooks.server_running = [] { return false; };
  hooks.escl = [&seen](const platform::http::Request& request, platform::http::Response& response) {
    seen.push_back(request.Method + " " + request.Document);
    // A status the front end gives nowhere else in these tests, so it proves that the answer came
    // from this hook.
    response.ResponseNo = 204;
  };
  HttpFrontEnd front(docroot_, hooks);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* document : {"/eSCL", "/eSCL/ScannerStatus", "/eSCL/ScanJobs/x/y"}) {
      platform::http::Request request;
      request.Method = method;
      request.Document = document;
      platform::http::Response response;
      front.IdHTTPServer1CommandGet(request, response);
      EXPECT_EQ(response.ResponseNo, 204) << method << " " << document;
    }
  }
  // Three methods times three documents. The same count is checked again after the look-alikes to
  // show that they did not reach the hook.
  EXPECT_EQ(seen.size(), 9u);
  // The first shares the prefix but has no slash after it; the second differs only in case.
  for (const char* document : {"/eSCLx", "/escl/ScannerStatus"}) {
    platform::http::Request request;
    request.Method = "GET";
    request.Document = document;
    platform::http::Response response;
    front.IdHTTPServer1CommandGet(request, response);
    // The status is still 0 because the handler leaves it alone for an ordinary reply; over the
    // server such replies arrive as 200.
    EXPECT_EQ(response.ResponseNo, 0) << document;
    EXPECT_EQ(response.ContentText, std::string(kNotRunningReply)) << document;
  }
  EXPECT_EQ(seen.size(), 9u);

  // With no eSCL hook the path is still reserved: the answer is 404, and the file written above is
  // not offered in its place.
  HttpFrontEnd without(docroot_, FrontEndHooks{});
  platform::http::Request request;
  request.Method = "GET";
  request.Document = "/eSCL/ScannerStatus";
  platform::http::Response response;
  without.IdHTTPServer1CommandGet(request, response);
  EXPECT_EQ(response.ResponseNo, 404);
  EXPECT_FALSE(response.ContentStream);
}

// GETPAR, answered on the event loop, never waits for the panel reading the log: with the log's
// lock held by a reader, every answer arrives and none of their lines is in the file yet (a line
// that had waited would have been written after its wait); once the reader lets go, all of them
// follow, in the order of the requests.
TEST_F(FrontEndTest, GetparIsAnsweredWhileAReaderHoldsTheLog) {
  // Names the requests that may be answered on the event loop. The server is then stopped and
  // started again, and since it binds to port 0 the port may change, so port_ has to be read anew.
  server_.AnswersWithoutWaiting(&HttpFrontEnd::AnswersWithoutWaiting);
  server_.SetActive(false);
  server_.SetActive(true);
  port_ = server_.BoundPort();
  // Gives the log exactly one line before the lock is taken, the base for the count of 1 below.
  WriteLog("first");
  const int lock_fd = log_io::OpenLockFile(LogFilePath(), /*writer=*/false);
  ASSERT_GE(lock_fd, 0);
  // flock belongs to the open file description, so this shared lock also holds off a writer in the
  // same process that opened the lock file for itself.
  ASSERT_EQ(::flock(lock_fd, LOCK_SH), 0);
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    const WireAnswer a = Get(port_, "/cmd?GETPAR");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kParamsOnWire);
  }
  EXPECT_EQ(LogMessages().size(), 1u) << "a GETPAR line waited for the reader";
  ::close(lock_fd);
  WriteLog("last");  // written behind every queued line
  const std::vector<std::string> lines = LogMessages();
  // 20 requests plus "first" and "last" make 22 lines. It is an ASSERT because the loop below
  // indexes up to lines[20].
  ASSERT_EQ(lines.size(), kRequests + 2u);
  for (int i = 1; i <= kRequests; ++i) {
    EXPECT_TRUE(EndsWith(lines[i], " Getting scanner parameters 127.0.0.1")) << lines[i];
  }
  EXPECT_TRUE(EndsWith(lines.back(), " last"));
}

TEST_F(FrontEndTest, FileHeldByAWriterIs500AndUnlogged) {
  // While this object is open, the front end's own attempt to open the file meets a sharing
  // violation.
  auto writer = platform::sharedfile::SharedFile::OpenWriteExclusive(
      docroot_ / "tmp" / "45901.5.jpg", false, std::chrono::milliseconds(0));
  const WireAnswer a = Get(port_, "/tmp/45901.5.jpg");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.reason, "Internal Server Error");
  EXPECT_EQ(a.Header("content-type"), "image/jpeg; charset=utf-8");
  // The body is the system's text for the error and nothing more; the next check makes sure that
  // the folder's path does not leak into it.
  EXPECT_EQ(a.body, platform::SystemErrorText(platform::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(a.body.find(base_.string()), std::string::npos);
  EXPECT_TRUE(LogMessages().empty());
  writer.Close();
  // The same request succeeds once the writer has closed, so the 500 came from the lock and not
  // from the file.
  EXPECT_EQ(Get(port_, "/tmp/45901.5.jpg").status, 200);
}

TEST_F(FrontEndTest, ManyClientsDownloadTheSameImageAtOnce) {
  WriteFile(docroot_ / "tmp" / "big.jpg", std::string(2 * 1024 * 1024, 'j'));
  std::vector<std::thread> threads;
  // The threads only count successes, and the one check is made after all of them are joined. The
  // joins also keep the captured references valid.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const WireAnswer a = Get(port_, "/tmp/big.jpg");
      if (a.status == 200 && a.body.size() == 2 * 1024 * 1024) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

// None of these may send a file from outside docroot, however the target is spelled.
TEST_F(FrontEndTest, TraversalNeverLeavesDocroot) {
  // The spellings vary the separator, the percent-encoding, the number of decodings needed and the
  // form of the target. "X/secret.txt" has no leading slash: glued straight onto docroot's path it
  // would name docrootX/secret.txt. %c0%ae and %e0%80%ae are overlong UTF-8 forms of a dot, and
  // %252e becomes %2e after one decoding.
  const std::vector<std::string> corpus = {"/../secret.txt",
                                           "/..%2fsecret.txt",
                                           "/%2e%2e/secret.txt",
                                           "/%2E%2E%2Fsecret.txt",
                                           "/%2e%2e%5csecret.txt",
                                           "/tmp/..%5C..%5Csecret.txt",
                                           "\\..\\secret.txt",
                                           "/tmp\\..\\..\\secret.txt",
                                           "/tmp/../../secret.txt",
                                           "/./../secret.txt",
                                           "/tmp/./../.././secret.txt",
                                           "//../secret.txt",
                                           "/..//secret.txt",
                                           "http://127.0.0.1/../secret.txt",
                                           "http://127.0.0.1/..%5Csecret.txt",
                                           "http:\\\\h\\..\\secret.txt",
                                           "../secret.txt",
                                           "secret.txt",
                                           "X/secret.txt",
                                           "/../docrootX/secret.txt",
                                           "/..%00/secret.txt",
                                           "/%00../secret.txt",
                                           "/%c0%ae%c0%ae/secret.txt",
                                           "/%e0%80%ae%e0%80%ae/secret.txt",
                                           "/..%c0%afsecret.txt",
                                           "/%252e%252e/secret.txt",
                                           "/tmp/%2e%2e/%2e%2e/secret.txt",
                                           "/.%2e/secret.txt",
                                           "/../../../../../../../../etc/passwd"};
  for (const std::string& target : corpus) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const WireAnswer a = Get(port_, target, method);
      EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << method << " " << target;
      // Meant for the last target, since the system's password file normally has a line that
      // starts with root:.
      EXPECT_EQ(a.body.find("root:"), std::string::npos) << method << " " << target;
      // SECRET is six bytes long. A HEAD answer has no body to search, so its announced length is
      // what would give the file away.
      EXPECT_NE(a.Header("content-length"), "6") << method << " " << target;
    }
  }
  // A raw NUL in the target is not a request at all.
  const WireAnswer nul = Exchange(port_, std::string("GET /..\0/secret.txt HTTP/1.1\r\n\r\n", 32));
  EXPECT_EQ(nul.body.find("SECRET"), std::string::npos);
}

// A symbolic link is followed only to a file inside docroot; a file still being written is never
// sent. Both are read as commands instead (an empty query: "Bad params").
TEST_F(FrontEndTest, LinksOutOfDocrootAndFilesBeingWrittenAreNotSent) {
  fs::create_directory_symlink(program_, docroot_ / "up");
  fs::create_symlink(program_ / "secret.txt", docroot_ / "tmp" / "out.jpg");
  // A relative link is resolved from the folder that holds it: from docroot/tmp, two steps up lead
  // to the program folder, and from there into docrootX.
  fs::create_symlink("../../docrootX/secret.txt", docroot_ / "tmp" / "rel.jpg");
  fs::create_symlink(docroot_ / "index.html", docroot_ / "tmp" / "in.html");
  fs::create_directory_symlink("../temp", docroot_ / "tmp" / "sub");
  WriteFile(docroot_ / "temp" / "x.jpg", "inside");
  WriteFile(docroot_ / "tmp" / "45901.5-ab.jpg.part", "half a picture");
  // The link's own name looks finished, but it resolves to the .part file, so it must be refused
  // for what it points to.
  fs::create_symlink(docroot_ / "tmp" / "45901.5-ab.jpg.part", docroot_ / "tmp" / "half.jpg");
  struct Case {
    const char* target;
    const char* body;  // nullptr: read as a command
  };
  const Case cases[] = {
      {"/up/secret.txt", nullptr},
      {"/up/docroot/index.html", "content of index.html"},  // resolves back inside
      {"/tmp/out.jpg", nullptr},
      {"/tmp/rel.jpg", nullptr},
      {"/tmp/in.html", "content of index.html"},
      {"/tmp/sub/x.jpg", "inside"},
      {"/tmp/45901.5-ab.jpg.part", nullptr},
      {"/tmp/half.jpg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const WireAnswer a = Get(port_, c.target);
    EXPECT_EQ(a.status, 200);
    // The status is 200 either way, so only the body tells a file that was sent from a target read
    // as a command.
    EXPECT_EQ(a.body, c.body ? std::string(c.body) : std::string(kEmptyBody));
  }
  int bad_params = 0;
  for (const std::string& line : LogMessages()) {
    bad_params += line.ends_with(R"(Bad params: "" from: 127.0.0.1)");
  }
  // One for each nullptr case. The three targets that were sent as files add no such line.
  EXPECT_EQ(bad_params, 5);
}

}  // namespace
}  // namespace quillet
