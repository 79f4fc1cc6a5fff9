// The documents endpoint as the page uses it, on requests and replies without a socket: a page
// added from a scan outlives the scan's file, only its id reaches a document, a PDF is built and
// downloaded under the document's name, and a delivery that fails keeps the document and says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "service/documents/destinations.h"
#include "service/documents/documents_endpoint.h"
#include "tests/service/documents/text_page.h"

namespace quillet::documents {
namespace {
namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;

// The parts of a response the tests look at, copied out so that they outlive the Response. Of a
// stream it keeps just whether there was one.
struct Reply {
  int status = 0;
  std::string body;
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stream = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quillet-endpoint-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docroot" / "tmp");
    fs::create_directories(dir_ / "filed");
    testing::MakeTextPage(dir_ / "docroot" / "tmp" / "45901.5.jpg");
    store_ = std::make_unique<DocumentStore>(dir_ / "documents", std::chrono::hours(24));
    store_->Prepare();
    pool_ = std::make_unique<RecognitionPool>(1);
    EndpointOptions options;
    options.docroot = dir_ / "docroot";
    options.log = [this](const std::string& line) { log_.push_back(line); };
    // Destinations are chosen by their position in this list: to=0 really files into a folder,
    // to=1 fails with a fixed text.
    options.destinations.push_back(
        {"Filed", [this](const Delivery& d) { return DeliverToFolder(dir_ / "filed", d); }});
    options.destinations.push_back({"Archive", [](const Delivery&) {
                                      return std::optional<std::string>("the archive is down");
                                    }});
    // The endpoint works on the fixture's store and pool by reference, so both have to exist
    // before it and stay until it is gone.
    endpoint_ = std::make_unique<DocumentsEndpoint>(*store_, *pool_, std::move(options));
  }
  void TearDown() override {
    // The endpoint goes first because it uses the pool; the directory is removed last, when
    // neither of them can still be working in it.
    endpoint_.reset();
    pool_.reset();
    fs::remove_all(dir_);
  }

  Reply Call(const std::string& method, const std::string& target) {
    Request request;
    request.Method = method;
    // Splits the target as a server would: the path before the question mark, the query after it.
    // The path is not percent-decoded here, so a test has to pass it decoded.
    const std::size_t q = target.find('?');
    request.Document = target.substr(0, q);
    request.QueryParams = q == std::string::npos ? "" : target.substr(q + 1);
    // A single fixed client. Its address ends each log line, and all documents a test creates
    // count towards this one client's limit.
    request.RemoteIP = "192.0.2.7";
    Response response;
    endpoint_->Handle(request, response);
    Reply r;
    // 0 means the handler set no status, which counts as 200.
    r.status = response.ResponseNo == 0 ? 200 : response.ResponseNo;
    r.body = response.ContentText.value_or("");
    r.type = response.ContentType;
    r.headers = response.CustomHeaders;
    r.stream = response.ContentStream != nullptr;
    return r;
  }
  std::string Member(const std::string& body, const std::string& name) {
    std::smatch m;
    // Finds a string member anywhere in the body and does not undo escapes. A missing member and
    // one with a number both give an empty text, so the limits in "max" are compared through the
    // whole body instead.
    if (!std::regex_search(body, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
    return m[1];
  }
  // A PDF or send request as the page makes it: the POST names a job, whose result is asked for
  // until it is in.
  Reply Await(const std::string& id, const Reply& started) {
    // A refusal carries no job, so it is handed back as it is and the test sees its status and
    // error.
    if (started.status != 200 || Member(started.body, "job").empty()) return started;
    const std::string job = "/documents/" + id + "/jobs/" + Member(started.body, "job");
    Reply r = Call("GET", job);
    // 6000 rounds of 10 ms are about a minute. After that the last state is returned, and the test
    // fails on its own check instead of hanging.
    for (int i = 0;
         i < 6000 && (r.body == R"({"state":"queued"})" || r.body == R"({"state":"running"})");
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = Call("GET", job);
    }
    return r;
  }
  Reply Run(const std::string& id, const std::string& target) {
    return Await(id, Call("POST", target));
  }
  std::string NewDocument() {
    const Reply r = Call("POST", "/documents");
    EXPECT_EQ(r.status, 200) << r.body;
    return Member(r.body, "id");
  }

  // The endpoint is declared last, so it is also destroyed first if a test ends without TearDown
  // having reset it.
  fs::path dir_;
  std::vector<std::string> log_;
  std::unique_ptr<DocumentStore> store_;
  std::unique_ptr<RecognitionPool> pool_;
  std::unique_ptr<DocumentsEndpoint> endpoint_;
};

TEST_F(EndpointTest, APageOutlivesItsScanAndDownloadsAsAPdfUnderTheDocumentsName) {
  const std::string id = NewDocument();
  ASSERT_TRUE(IsDocumentId(id));
  Reply r = Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.body, "page"), "1");
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  // The image clean-up takes the scan; the page is still there.
  fs::remove(dir_ / "docroot" / "tmp" / "45901.5.jpg");
  r = Call("GET", "/documents/" + id + "/pages/1.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "image/jpeg");
  EXPECT_TRUE(r.stream);

  // Page 1 is used twice, the second time turned by 90 degrees. `name` is the document's title
  // with its colon; `file` is the name for the download, and that is the one expected in the
  // address.
  r = Run(id, "/documents/" + id +
                  "/pdf?pages=1,1:90&name=Tax%20return%3A%202025&file=Tax%20return%202025-"
                  "20251219-101500.pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string src = Member(r.body, "src");
  // The address is relative, has a part of 16 hex digits for the PDF, and keeps the spaces of the
  // file name as %20.
  EXPECT_TRUE(std::regex_match(
      src, std::regex("documents/" + id +
                      "/pdf/[0-9a-f]{16}/Tax%20return%202025-20251219-101500\\.pdf")))
      << src;
  // The address as the browser asks for it: percent-escapes decoded in the Document.
  r = Call("GET", "/" + std::regex_replace(src, std::regex("%20"), " "));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, "application/pdf");
  EXPECT_TRUE(r.stream);
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0].first, "Content-Disposition");
  // The name is sent twice: as a plain quoted text, and percent-encoded as UTF-8 for browsers that
  // read the extended form.
  EXPECT_EQ(r.headers[0].second,
            "attachment; filename=\"Tax return 2025-20251219-101500.pdf\"; "
            "filename*=UTF-8''Tax%20return%202025-20251219-101500.pdf");
}

TEST_F(EndpointTest, RequestsThatReachNothing) {
  const std::string id = NewDocument();
  // Stays without pages, so asking it for page 1 shows that a page belongs to its own document:
  // the answer is no-page although the first document has one.
  const std::string other = NewDocument();
  Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  // The document has one page and no recognised text. So "01" is not taken for 1, page 2 is gone,
  // a turn of 45 is not a quarter turn, and lang=eng is answered with 503 because the text was
  // never asked for. Destination 7 is beyond the two in the list.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      // Only an id reaches a document; a wrong one tells nothing about the others.
      {"GET", "/documents/0123456789abcdef0123456789abcdef/pages/1.jpg", 404, "no-document"},
      {"GET", "/documents/../documents/" + id + "/pages/1.jpg", 404, "no-document"},
      {"GET", "/documents/" + other + "/pages/1.jpg", 404, "no-page"},
      {"GET", "/documents/" + id + "/pages/01.jpg", 404, "no-page"},
      {"GET", "/documents/" + id + "/pages/2.jpg", 404, "no-page"},
      // Only a scan's image is copied in, never another file.
      {"POST", "/documents/" + id + "/pages?src=tmp/../../documents/x.jpg", 400, "src"},
      {"POST", "/documents/" + id + "/pages?src=index.html", 400, "src"},
      {"POST", "/documents/" + id + "/pages?src=tmp/.45901.5.jpg.part", 400, "src"},
      {"POST", "/documents/" + id + "/pages?src=tmp/45901.6.jpg", 404, "image-gone"},
      {"POST", "/documents/" + id + "/pdf?pages=1,2", 404, "page-gone"},
      {"POST", "/documents/" + id + "/pdf?pages=1:45", 400, "pages-or-lang"},
      {"POST", "/documents/" + id + "/pdf?pages=1&lang=eng;rm", 400, "pages-or-lang"},
      {"POST", "/documents/" + id + "/pdf?pages=1&lang=eng", 503, "text-not-ready"},
      {"GET", "/documents/" + id + "/pdf/0123456789abcdef/x.pdf", 404, "no-pdf"},
      {"POST", "/documents/" + id + "/send?to=7&pages=1", 400, "no-destination"},
      {"GET", "/documents/" + id + "/jobs/0123456789abcdef", 404, "no-job"},
  };
  // Each row ends in a refusal and leaves the document as it was, so their order does not matter.
  for (const Case& c : cases) {
    const Reply r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(Member(r.body, "error"), c.error) << c.method << " " << c.target;
  }
  EXPECT_EQ(Call("DELETE", "/documents/" + id).status, 200);
  // After the deletion the id itself is unknown, hence no-document and not no-page.
  EXPECT_EQ(Member(Call("GET", "/documents/" + id + "/pages/1.jpg").body, "error"), "no-document");
}

TEST_F(EndpointTest, SearchableOnceTheTextIsReady) {
  const std::string id = NewDocument();
  Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  // The POST starts the recognition and the GET with the same query reports on it, one state per
  // page asked for.
  Reply r = Call("POST", "/documents/" + id + "/text?pages=1&lang=eng");
  ASSERT_EQ(r.status, 200) << r.body;
  // Waits up to about 30 seconds; if the text is still not there, the assertion below the loop
  // stops the test.
  for (int i = 0; i < 3000 && r.body != R"({"pages":["done"]})"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = Call("GET", "/documents/" + id + "/text?pages=1&lang=eng");
  }
  ASSERT_EQ(r.body, R"({"pages":["done"]})");
  // The same kind of request is refused with text-not-ready as long as the page has no text, so it
  // has to come after the wait.
  r = Run(id, "/documents/" + id + "/pdf?pages=1&lang=eng&pdfa=1&name=x");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Member(r.body, "src").empty()) << r.body;
}

TEST_F(EndpointTest, DeliveriesAreLoggedAndAFailedOneKeepsTheDocument) {
  const std::string id = NewDocument();
  Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  // The same scan again makes a second page, which the deliveries below ask for as pages=1,2.
  Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  for (int i = 0; i < 2; ++i) {
    // Run waits for the result, so the second delivery begins when Letter.pdf is already in the
    // folder.
    const Reply r = Run(id, "/documents/" + id + "/send?to=0&pages=1,2&name=Letter");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Two deliveries of the same name: two files, neither over the other.
  EXPECT_TRUE(fs::exists(dir_ / "filed" / "Letter.pdf"));
  EXPECT_TRUE(fs::exists(dir_ / "filed" / "Letter (2).pdf"));
  // The request itself is accepted; the 503 and the destination's own text come with the job's
  // result.
  Reply r = Run(id, "/documents/" + id + "/send?to=1&pages=1&name=Letter");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Member(r.body, "error"), "delivery");
  EXPECT_EQ(Member(r.body, "message"), "the archive is down");
  // One line for each delivery, the failed one included. The count holds only if a line is written
  // before the job reports its result.
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0], "Document sent to Filed: 2 pages, done 192.0.2.7");
  EXPECT_EQ(log_[2], "Document sent to Archive: 1 page, failed: the archive is down 192.0.2.7");
  EXPECT_EQ(Call("GET", "/documents/" + id + "/pages/1.jpg").status, 200);
  // The names are offered, nothing more.
  EXPECT_EQ(Call("GET", "/documents/destinations").body, R"({"destinations":["Filed","Archive"]})");
}

// The store's bounds reach the page as codes it has words for, with the bound itself.
TEST_F(EndpointTest, AFullDocumentAndAClientWithTooManyDocumentsAreRefused) {
  const std::string id = NewDocument();
  // Fills the document exactly to its bound, so the next page is the first one over it.
  for (int i = 1; i <= kMaxPagesPerDocument; ++i) {
    ASSERT_EQ(Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg").status, 200);
  }
  Reply r = Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"error":"document-full","max":)" + std::to_string(kMaxPagesPerDocument) + "}");
  // Starts at 1 because the document created above already counts: with a bound of n this adds n -
  // 1, and the POST after it is the first refused.
  for (std::size_t i = 1; i < kMaxDocumentsPerClient; ++i) NewDocument();
  r = Call("POST", "/documents");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"too-many-documents","max":)" +
                        std::to_string(kMaxDocumentsPerClient) + "}");
}

// A delivery that hangs (an archive that takes minutes) holds a build thread, never the caller:
// the request is answered at once, the page learns the state by asking, and once the few build
// threads and their short queue are taken, more requests are refused rather than piled up.
TEST_F(EndpointTest, BuildsAndDeliveriesRunApartFromTheRequests) {
  // Shared between this test and the build thread that runs the "Slow" delivery. The lambda refers
  // to them by reference, so the test has to see both jobs finished before it returns.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int delivering = 0;
  EndpointOptions options;
  options.docroot = dir_ / "docroot";
  // One thread and one waiting place: the first job runs, the second waits, and the third finds no
  // room.
  options.build_threads = 1;
  options.max_waiting_builds = 1;
  options.destinations.push_back({"Slow", [&](const Delivery&) {
                                    std::unique_lock lock(m);
                                    ++delivering;
                                    cv.notify_all();
                                    // The wait gives up the mutex, so the test can take it to look
                                    // at `delivering` and later to set `release`. Checking the
                                    // condition also covers a wake-up without a cause.
                                    cv.wait(lock, [&] { return release; });
                                    return std::optional<std::string>();
                                  }});
  // Takes the place of the fixture's endpoint over the same store and pool, so to=0 now means
  // "Slow".
  endpoint_ = std::make_unique<DocumentsEndpoint>(*store_, *pool_, std::move(options));
  const std::string id = NewDocument(), other = NewDocument();
  Call("POST", "/documents/" + id + "/pages?src=tmp/45901.5.jpg");
  const Reply first = Call("POST", "/documents/" + id + "/send?to=0&pages=1&name=A");
  ASSERT_EQ(first.status, 200) << first.body;
  {
    std::unique_lock lock(m);
    // Without this wait the first job might still be in the one waiting place, and the second
    // request would be refused instead of queued.
    cv.wait(lock, [&] { return delivering == 1; });
  }
  const Reply second = Call("POST", "/documents/" + id + "/pdf?pages=1&name=B");
  ASSERT_EQ(second.status, 200) << second.body;
  const Reply third = Call("POST", "/documents/" + id + "/pdf?pages=1&name=C");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(Member(third.body, "error"), "busy");
  const std::string job1 = Member(first.body, "job"), job2 = Member(second.body, "job");
  EXPECT_EQ(Call("GET", "/documents/" + id + "/jobs/" + job1).body, R"({"state":"running"})");
  EXPECT_EQ(Call("GET", "/documents/" + id + "/jobs/" + job2).body, R"({"state":"queued"})");
  // Other requests go on meanwhile; a job is reached only through its own document.
  EXPECT_EQ(Call("GET", "/documents/" + id + "/pages/1.jpg").status, 200);
  // The job exists and is running, but it was asked for under the wrong document.
  EXPECT_EQ(Call("GET", "/documents/" + other + "/jobs/" + job1).status, 404);
  {
    std::lock_guard lock(m);
    // Has to happen before the Await calls: the delivery would not end otherwise, and the second
    // job would never get the thread.
    release = true;
  }
  cv.notify_all();
  // A finished delivery names its destination, while a finished build gives the address of its
  // PDF.
  EXPECT_EQ(Await(id, first).body, R"({"sent":"Slow"})");
  EXPECT_FALSE(Member(Await(id, second).body, "src").empty());
}

TEST(EndpointHelpersTest, QueryValuesPageListsAndFileNames) {
  // A plus and %20 both become a space. The lone "b" without a value does not disturb the search.
  EXPECT_EQ(QueryValue("a=1&name=Tax+return%3A%202025&b", "name"), "Tax return: 2025");
  // Malformed escapes are kept as they are rather than dropped or refused.
  EXPECT_EQ(QueryValue("name=%zz%4", "name"), "%zz%4");
  EXPECT_EQ(QueryValue("x=1", "name"), "");
  using Pages = std::vector<std::pair<int, int>>;
  // The order asked for is kept, and a page without a turn gets 0.
  EXPECT_EQ(ParsePageList("3,1:90,2:270"), (Pages{{3, 0}, {1, 90}, {2, 270}}));
  // Refused here are page 0, a trailing comma, a turn that is not a quarter, a sign, letters
  // behind a number and a wrong separator. One bad entry refuses the whole list.
  for (const char* bad : {"", "0", "1,", "1:91", "-1", "1:90x", "a", "1;2"}) {
    EXPECT_FALSE(ParsePageList(bad)) << bad;
  }
  // Characters that do not belong in a file name are dropped, not replaced, so "../../etc/passwd"
  // shrinks to "etcpasswd". If nothing but dots and spaces is left, the name is "scan". An ending
  // that is already ".pdf" is not doubled.
  struct {
    const char* in;
    const char* out;
  } names[] = {{"Tax return: 2025", "Tax return 2025.pdf"},
               {"../../etc/passwd", "etcpasswd.pdf"},
               {"", "scan.pdf"},
               {" . ", "scan.pdf"},
               {"a\"b\r\nc", "abc.pdf"},
               {"Fa\xC3\xA7tura.pdf", "Fa\xC3\xA7tura.pdf"}};
  for (const auto& n : names) EXPECT_EQ(SafeFileName(n.in), n.out) << n.in;
  // Cut at 100 bytes, never inside a character.
  EXPECT_EQ(SafeFileName(std::string(99, 'a') + "\xC3\xA9"), std::string(99, 'a') + ".pdf");
}

}  // namespace
}  // namespace quillet::documents
