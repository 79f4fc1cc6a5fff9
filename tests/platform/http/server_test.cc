#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/sharedfile/shared_file.h"
#include "tests/platform/http/test_client.h"
#include "tests/support/temp_root.h"

namespace platform::http {
namespace {

using quillet_test::Exchange;
using quillet_test::Get;
using quillet_test::ParseAnswer;
using quillet_test::TestClient;
using quillet_test::WireAnswer;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server on 127.0.0.1 with a port of the system's choice and a handler the test sets.
class ServerTest : public testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    server_.SetLimits(limits);
    server_.ClearBindings();
    server_.AddBinding("127.0.0.1", 0);
    server_.OnCommandGet([this](const Request& request, Response& response) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      ++calls_;
      if (handler_) handler_(request, response);
    });
    server_.SetActive(true);
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { server_.SetActive(false); }

  std::vector<Request> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  HttpServer server_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<Request> seen_;
};

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

constexpr std::string_view kEmptyBody = "<HTML><BODY><B>200 OK</B></BODY></HTML>";

TEST_F(ServerTest, HandlerSeesTheRequestValues) {
  Start();
  const WireAnswer a = Get(port_, "http://example:1/tmp/a%20b.jpg?getpar;x+y%3B");
  EXPECT_EQ(a.status, 200);
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Document, "/tmp/a b.jpg");
  EXPECT_EQ(seen[0].QueryParams, "getpar;x+y%3B");
  EXPECT_EQ(seen[0].RemoteIP, "127.0.0.1");
  EXPECT_EQ(seen[0].RawTarget, "http://example:1/tmp/a%20b.jpg?getpar;x+y%3B");
}

// A body is read whole for the handler, split across reads or not, with the Host it came with;
// a status and headers of the handler's own reach the client, a 201 without a body as
// Content-Length 0.
TEST_F(ServerTest, HandlerGetsTheBodyAndSetsStatusAndHeaders) {
  handler_ = [](const Request&, Response& response) {
    response.ResponseNo = 201;
    response.CustomHeaders.emplace_back("Location", "/eSCL/ScanJobs/abc");
  };
  Start();
  std::string body(20000, 'x');
  body += "<end/>";
  const WireAnswer a = Exchange(
      port_, "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: printer.local:8001\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(a.complete) << a.raw;
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.reason, "Created");
  EXPECT_EQ(a.Header("location"), "/eSCL/ScanJobs/abc");
  EXPECT_EQ(a.Header("content-length"), "0");
  EXPECT_EQ(a.body, "");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Host, "printer.local:8001");
  EXPECT_EQ(seen[0].Body, body);
}

TEST_F(ServerTest, ChunkedBodyArrivesWhole) {
  Start();
  const WireAnswer a = Exchange(port_,
                                "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(a.complete) << a.raw;
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "abcde");
}

struct MethodCase {
  std::string method;
  bool reaches_handler;
  bool has_body;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

class Methods : public ServerTest, public testing::WithParamInterface<MethodCase> {};

TEST_P(Methods, OnlyGetPostHeadAndDeleteReachTheHandler) {
  handler_ = [](const Request&, Response& response) {
    response.ContentType = "application/json";
    response.ContentText = "{\"res\":\"1\"}";
  };
  Start();
  const MethodCase& c = GetParam();
  const WireAnswer a = Get(port_, "/x?STARTTRANS", c.method);
  ASSERT_TRUE(a.complete) << a.raw;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.reason, "OK");
  EXPECT_EQ(a.Header("connection"), "close");
  EXPECT_EQ(calls_.load(), c.reaches_handler ? 1 : 0);
  const std::string expected = c.reaches_handler ? "{\"res\":\"1\"}" : std::string(kEmptyBody);
  EXPECT_EQ(a.Header("content-type"),
            c.reaches_handler ? "application/json" : "text/html; charset=utf-8");
  EXPECT_EQ(a.Header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(a.body, c.has_body ? expected : "");
  EXPECT_EQ(a.Header("set-cookie"), "");
}

INSTANTIATE_TEST_SUITE_P(
    All, Methods,
    testing::Values(MethodCase{"GET", true, true}, MethodCase{"POST", true, true},
                    MethodCase{"HEAD", true, false}, MethodCase{"PUT", false, true},
                    MethodCase{"DELETE", true, true}, MethodCase{"OPTIONS", false, true},
                    MethodCase{"TRACE", false, true}, MethodCase{"PATCH", false, true},
                    MethodCase{"BREW", false, true}, MethodCase{"get", false, true}),
    [](const auto& info) { return info.param.method; });

TEST_F(ServerTest, PostBodyIsReadAndIgnored) {
  Start();
  for (const std::string& body_framing :
       {std::string("Content-Length: 11\r\n\r\nhello world"),
        std::string("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")}) {
    const WireAnswer a = Exchange(port_, "POST /x?GETPAR HTTP/1.1\r\nHost: h\r\n" + body_framing);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, kEmptyBody);
  }
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].QueryParams, "GETPAR");
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedWithoutTheHandler) {
  ServerLimits limits;
  limits.max_body_bytes = 1000;
  Start(limits);
  TestClient client(port_);
  client.Send("POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
  const WireAnswer a = ParseAnswer(client.ReadAll());
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, ErrorEscapingTheHandlerIs500WithItsText) {
  handler_ = [](const Request& request, Response& response) {
    if (request.Document == "/typed") response.ContentType = "image/jpeg";
    if (request.Document == "/fs") {
      throw std::filesystem::filesystem_error("cannot open", "/srv/secret/docroot/a.jpg",
                                              std::make_error_code(std::errc::permission_denied));
    }
    throw std::runtime_error("The process cannot access the file /srv/x/busy.jpg");
  };
  Start();
  WireAnswer a = Get(port_, "/typed");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.reason, "Internal Server Error");
  EXPECT_EQ(a.Header("content-type"), "image/jpeg; charset=utf-8");
  EXPECT_EQ(a.body, "The process cannot access the file busy.jpg");
  EXPECT_EQ(a.Header("connection"), "close");

  a = Get(port_, "/fs");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body.find("/srv"), std::string::npos) << a.body;
  EXPECT_FALSE(a.body.empty());
}

// One of no known type says nothing by itself: the event log is told what was being done, under
// the source the program gave.
TEST_F(ServerTest, ErrorOfUnknownTypeIs500AndGoesToTheEventLog) {
  quillet::testing::TempRoot root;
  handler_ = [](const Request&, Response&) { throw 42; };
  server_.SetEventSource("TestProgram");
  Start();
  const WireAnswer a = Get(port_, "/odd?x");
  EXPECT_EQ(a.status, 500);
  std::ifstream in(eventlog::ApplicationLogPath());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" TestProgram: HTTP server: the request GET /odd?x failed: an exception of "
                     "unknown type"),
            std::string::npos)
      << log;
}

TEST_F(ServerTest, RequestSplitAtEveryByteIsStillOneRequest) {
  Start();
  const std::string request = "GET /split?Q HTTP/1.1\r\nHost: h\r\nX-A: b\r\n\r\n";
  TestClient client(port_);
  for (char c : request) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  const WireAnswer a = ParseAnswer(client.ReadAll());
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].Document, "/split");
}

long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class LargeFile : public ServerTest, public testing::WithParamInterface<bool> {};

TEST_P(LargeFile, IsStreamedInPiecesWithBoundedMemory) {
  TempFolder folder;
  const auto file = folder.path() / "big.bin";
  constexpr std::size_t kSize = 24 * 1024 * 1024;
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    for (int i = 0; i < 24; ++i) out.write(block.data(), block.size());
  }
  handler_ = [&](const Request&, Response& response) {
    response.ContentStream =
        std::make_unique<sharedfile::SharedFile>(sharedfile::SharedFile::OpenReadDenyWrite(file));
  };
  ServerLimits limits;
  limits.use_sendfile = GetParam();
  Start(limits);
  const long before = PeakResidentKb();
  TestClient client(port_);
  client.Send("GET /big.bin HTTP/1.1\r\n\r\n");
  std::string head;
  std::size_t body_bytes = 0;
  bool in_body = false;
  std::uint64_t checksum = 0;
  std::size_t offset = 0;
  std::string first;  // body bytes that came with the head
  char buf[65536];
  while (true) {
    const ssize_t n = client.ReadSome(buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(chunk);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      first = head.substr(end + 4);
      head.resize(end + 4);
      chunk = first;
    }
    for (char c : chunk) {
      checksum +=
          static_cast<unsigned char>(c) == static_cast<unsigned char>(offset % (1 << 20) * 7 + 3);
      ++offset;
    }
    body_bytes += chunk.size();
  }
  const long after = PeakResidentKb();
  const WireAnswer a = ParseAnswer(head);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-length"), std::to_string(kSize));
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_bytes, kSize);
  EXPECT_EQ(checksum, kSize);  // every byte as in the file
  // Reading the file whole would add its 24 MB to the peak.
  EXPECT_LT(after - before, 8 * 1024) << "peak grew from " << before << " kB to " << after;
}

INSTANTIATE_TEST_SUITE_P(BothCopies, LargeFile, testing::Bool(),
                         [](const auto& info) { return info.param ? "Sendfile" : "Buffered"; });

TEST_F(ServerTest, FileIsClosedWhenTheClientGoesAwayMidway) {
  TempFolder folder;
  const auto file = folder.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(32 * 1024 * 1024, 'z');
  }
  std::atomic<bool> opened{false};
  handler_ = [&](const Request&, Response& response) {
    response.ContentStream =
        std::make_unique<sharedfile::SharedFile>(sharedfile::SharedFile::OpenReadDenyWrite(file));
    opened = true;
  };
  Start();
  {
    TestClient client(port_);
    client.Send("GET /big.bin HTTP/1.1\r\n\r\n");
    char buf[1024];
    ASSERT_GT(client.ReadSome(buf, sizeof buf), 0);
  }  // gone with most of the file unread
  ASSERT_TRUE(opened);
  // The reader's shared lock must go once the server notices; a writer then gets the file alone.
  bool contended = true;
  for (int i = 0; i < 600 && contended; ++i) {
    sharedfile::SharedFile::OpenWriteExclusive(file, false, 100ms, &contended);
  }
  EXPECT_FALSE(contended);
}

TEST_F(ServerTest, DeactivationClosesOpenConnectionsAndStopsListening) {
  ServerLimits limits;
  limits.idle_timeout = 600s;
  Start(limits);
  TestClient idle(port_);
  ASSERT_TRUE(idle.connected());
  TestClient half(port_);
  half.Send("GET /x HTTP/1.1\r\nHost:");
  // Both connections are taken up by connection threads before the server goes down.
  ASSERT_EQ(Get(port_, "/probe").status, 200);
  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  char c;
  EXPECT_LE(idle.ReadSome(&c, 1), 0);
  EXPECT_LE(half.ReadSome(&c, 1), 0);
  TestClient late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ActivationCanBeRepeatedOnTheSamePort) {
  Start();
  const std::uint16_t port = port_;
  server_.SetActive(false);
  server_.ClearBindings();
  server_.AddBinding("127.0.0.1", port);
  server_.SetActive(true);
  EXPECT_EQ(server_.BoundPort(), port);
  EXPECT_EQ(Get(port, "/again").status, 200);
}

TEST_F(ServerTest, PortInUseOrBadAddressThrowsAndStaysInactive) {
  Start();
  HttpServer second;
  second.AddBinding("127.0.0.1", port_);
  EXPECT_THROW(second.SetActive(true), std::runtime_error);
  EXPECT_FALSE(second.Active());
  HttpServer third;
  third.AddBinding("999.1.1.1", 0);
  EXPECT_THROW(third.SetActive(true), std::runtime_error);
  EXPECT_FALSE(third.Active());
}

// Abuse: each kind of bad client is dealt with, and the next request is answered.
TEST_F(ServerTest, OversizedHeadIsRefusedWith431) {
  Start();
  TestClient client(port_);
  client.Send("GET /x HTTP/1.1\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n");
  const WireAnswer a = ParseAnswer(client.ReadAll());
  EXPECT_EQ(a.status, 431) << a.raw.substr(0, 200);
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(Get(port_, "/next").status, 200);
}

TEST_F(ServerTest, GarbageIsRefusedWith400) {
  Start();
  for (const std::string& garbage :
       {Bytes("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary"),
        Bytes("GET /a\0b HTTP/1.1\r\n\r\n"), std::string("GET\r\n\r\n"),
        std::string("GET / HTTP/9.x\r\n\r\n"), std::string("\r\n\r\n\r\n\r\n")}) {
    const WireAnswer a = Exchange(port_, garbage);
    EXPECT_EQ(a.status, 400) << a.raw;
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(Get(port_, "/next").status, 200);
}

TEST_F(ServerTest, ClientSendingOneByteASecondIsDropped) {
  ServerLimits limits;
  limits.read_timeout = 1500ms;
  Start(limits);
  TestClient slow(port_);
  const std::string request =
      "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: abcdefgh\r\n\r\n";
  bool dropped = false;
  for (char c : request) {
    if (!slow.Send(std::string_view(&c, 1))) {
      dropped = true;
      break;
    }
    // The server ends the connection once the head is overdue: a read then sees the end.
    timeval tv{1, 0};
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1];
    const ssize_t n = slow.ReadSome(buf, 1);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      dropped = true;
      break;
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(Get(port_, "/next").status, 200);
}

TEST_F(ServerTest, ManyIdleConnectionsDoNotStarveTheNextRequest) {
  ServerLimits limits;
  limits.max_connections = 50;
  limits.idle_timeout = 100ms;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<TestClient>(port_));
  const WireAnswer a = Get(port_, "/next");
  EXPECT_EQ(a.status, 200);
  // Each idle one was dropped by the server, not left waiting.
  char c;
  for (auto& client : idle) EXPECT_LE(client->ReadSome(&c, 1), 0);
}

TEST_F(ServerTest, ConcurrentRequestsAreAllAnswered) {
  handler_ = [](const Request& request, Response& response) {
    response.ContentType = "text/plain";
    response.ContentText = request.QueryParams;
  };
  Start();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        const WireAnswer a = Get(port_, "/c?" + q);
        if (a.status == 200 && a.body == q &&
            a.Header("content-type") == "text/plain; charset=ISO-8859-1") {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16 * 20);
}

// Open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Room for `descriptors` more open files, or false when the process may not have them.
bool RaiseDescriptorLimit(std::size_t descriptors) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t wanted = OpenDescriptors() + descriptors + 256;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  return true;
}

// The n-th of several client machines on loopback: 127.0.1.x.
std::string ClientAddress(int n) { return "127.0.1." + std::to_string(1 + n); }

// A handler that holds every request until the test lets them go.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitForHeld(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// The server ended the connection (an end or a reset, not the client's own read time-out).
bool ClosedByServer(TestClient& client) {
  char c;
  const ssize_t n = client.ReadSome(&c, 1);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

constexpr char kHalfRequest[] = "GET /x?GETPAR HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

TEST_F(ServerTest, RequestIsAnsweredWhileAThousandClientsHoldHalfSentRequests) {
  constexpr int kSlow = 1000;
  ASSERT_TRUE(RaiseDescriptorLimit(2 * kSlow + 64)) << "not enough descriptors allowed";
  handler_ = [](const Request&, Response& response) {
    response.ContentType = "application/json";
    response.ContentText = R"({"res":"1"})";
  };
  const std::size_t descriptors_before = OpenDescriptors();
  ServerLimits limits;
  // Nothing may drop the slow clients while the request is answered: they are held, not shed.
  limits.idle_timeout = 600s;
  limits.read_timeout = 600s;
  limits.handler_threads = 4;
  Start(limits);
  {
    // 50 machines with 20 slow connections each, under the per-address bound.
    std::vector<std::unique_ptr<TestClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<TestClient>(port_, 60, ClientAddress(i % 50).c_str()));
      ASSERT_TRUE(slow.back()->connected()) << i;
      ASSERT_TRUE(slow.back()->Send(kHalfRequest)) << i;
    }
    // Accepted in order, so this one is taken after every slow one.
    const WireAnswer a = Get(port_, "/x?GETPAR");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"res":"1"})");
    EXPECT_EQ(calls_.load(), 1);
    int open = 0;
    for (auto& client : slow) open += client->StillOpen();
    EXPECT_EQ(open, kSlow);
  }
  server_.SetActive(false);
  EXPECT_EQ(OpenDescriptors(), descriptors_before);
}

// Requests said to be answered without waiting run on a loop thread; one whose handler waits
// after all holds up neither those that come after it nor the others.
TEST_F(ServerTest, AHandlerThatWaitsOnTheLoopHoldsUpNoOtherRequest) {
  Gate gate;
  handler_ = [&](const Request& request, Response& response) {
    if (request.Document == "/held") gate.Wait();
    response.ContentType = "application/json";
    response.ContentText = "{\"doc\":\"" + request.Document + "\"}";
  };
  server_.AnswersWithoutWaiting([](const Request& request) { return request.Document != "/pool"; });
  ServerLimits limits;
  limits.loop_threads = 2;  // one turn for handlers, the held request takes it
  Start(limits);
  TestClient held(port_);
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\n\r\n"));
  gate.WaitForHeld(1);
  for (const char* target : {"/quick", "/pool"}) {
    const WireAnswer a = Get(port_, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, std::string("{\"doc\":\"") + target + "\"}") << target;
  }
  gate.Open();
  const WireAnswer a = ParseAnswer(held.ReadAll());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"doc":"/held"})");
}

// A handler on the loop that finds the request may wait hands it to the pool, where it runs
// again from a fresh response; only what the second run leaves is sent.
TEST_F(ServerTest, ARequestHandedOnFromTheLoopIsAnsweredByThePool) {
  std::mutex mutex;
  std::vector<bool> runs;
  handler_ = [&](const Request& request, Response& response) {
    {
      std::lock_guard lock(mutex);
      runs.push_back(request.OnEventLoop);
    }
    response.ContentType = "text/plain";
    response.ContentText = request.OnEventLoop ? "loop" : "pool";
    if (request.OnEventLoop && request.Document == "/waits") response.RunOnPool = true;
  };
  server_.AnswersWithoutWaiting([](const Request&) { return true; });
  Start();
  EXPECT_EQ(Get(port_, "/quick").body, "loop");
  EXPECT_EQ(Get(port_, "/waits").body, "pool");
  std::lock_guard lock(mutex);
  EXPECT_EQ(runs, (std::vector<bool>{true, true, false}));
}

TEST_F(ServerTest, ClientsThatNeverReadTheirReplyHoldNoThread) {
  TempFolder folder;
  const auto file = folder.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(16 * 1024 * 1024, 'r');
  }
  handler_ = [&](const Request& request, Response& response) {
    if (request.Document != "/big.bin") return;
    response.ContentStream =
        std::make_unique<sharedfile::SharedFile>(sharedfile::SharedFile::OpenReadDenyWrite(file));
  };
  ServerLimits limits;
  limits.handler_threads = 1;
  limits.loop_threads = 1;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<TestClient>(port_));
    stalled.back()->Send("GET /big.bin HTTP/1.1\r\n\r\n");
  }
  const WireAnswer a = Get(port_, "/x?GETPAR");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kEmptyBody);
  // Each has its head and part of the file waiting unread; none was dropped to make way.
  for (auto& client : stalled) {
    char c;
    EXPECT_EQ(::recv(client->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  }
  EXPECT_EQ(calls_.load(), 9);
}

struct BoundCase {
  const char* name;
  std::size_t per_address;
  std::size_t in_all;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bounds : public ServerTest, public testing::WithParamInterface<BoundCase> {};

// At the bound, the oldest connection that has not sent its request makes room for the new one.
TEST_P(Bounds, OldestHalfSentConnectionMakesRoomForARealRequest) {
  ServerLimits limits;
  limits.max_connections_per_address = GetParam().per_address;
  limits.max_connections = GetParam().in_all;
  // Every half-sent one counts as stale at once; fresh ones are spared only by the per-address
  // bound's grace, tried below.
  limits.stale_after = 0ms;
  limits.idle_timeout = 600s;
  limits.read_timeout = 600s;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> half;
  for (int i = 0; i < 3; ++i) {
    half.push_back(std::make_unique<TestClient>(port_));
    ASSERT_TRUE(half.back()->Send(kHalfRequest));
  }
  const WireAnswer a = Get(port_, "/real");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(ClosedByServer(*half[0]));  // closed to make room
  EXPECT_TRUE(half[1]->StillOpen());
  EXPECT_TRUE(half[2]->StillOpen());
  // Oldest first: a later half-sent one outlives the ones before it.
  half.push_back(std::make_unique<TestClient>(port_));
  ASSERT_TRUE(half.back()->Send(kHalfRequest));
  EXPECT_EQ(Get(port_, "/real2").status, 200);
  EXPECT_TRUE(ClosedByServer(*half[1]));
  EXPECT_TRUE(half[2]->StillOpen());
  EXPECT_TRUE(half[3]->StillOpen());
  EXPECT_EQ(calls_.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(All, Bounds,
                         testing::Values(BoundCase{"PerAddress", 3, 4096},
                                         BoundCase{"InAll", 64, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many clients behind one router, each connecting before it sends: none is closed for being
// beyond the per-address bound while it is fresh.
TEST_F(ServerTest, QuickClientsBehindOneAddressAreAllAnsweredBeyondItsBound) {
  constexpr int kClients = 256;
  ASSERT_TRUE(RaiseDescriptorLimit(2 * kClients + 64)) << "not enough descriptors allowed";
  handler_ = [](const Request& request, Response& response) {
    response.ContentType = "text/plain";
    response.ContentText = request.QueryParams;
  };
  server_.AnswersWithoutWaiting([](const Request&) { return true; });
  ServerLimits limits;
  limits.max_connections_per_address = 16;
  limits.stale_after = 60s;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Send("GET /q?" + std::to_string(i) + " HTTP/1.1\r\n\r\n")) << i;
  }
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const WireAnswer a = ParseAnswer(clients[i]->ReadAll());
    answered += a.status == 200 && a.body == std::to_string(i);
  }
  EXPECT_EQ(answered, kClients);
}

TEST_F(ServerTest, AddressWhoseConnectionsAllSentTheirRequestGetsNoMore) {
  Gate gate;
  handler_ = [&](const Request&, Response&) { gate.Wait(); };
  ServerLimits limits;
  limits.max_connections_per_address = 3;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<TestClient>(port_));
    busy.back()->Send("GET /held HTTP/1.1\r\n\r\n");
  }
  gate.WaitForHeld(3);
  // This address has nothing left to give up; another machine is still served.
  TestClient refused(port_);
  refused.Send("GET /more HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ClosedByServer(refused));
  TestClient other(port_, 60, ClientAddress(0).c_str());
  other.Send("GET /other HTTP/1.1\r\n\r\n");
  gate.Open();
  EXPECT_EQ(ParseAnswer(other.ReadAll()).status, 200);
  for (auto& client : busy) EXPECT_EQ(ParseAnswer(client->ReadAll()).status, 200);
  EXPECT_EQ(calls_.load(), 4);
}

TEST_F(ServerTest, ClientAtTheBoundInAllWaitsUntilAConnectionEnds) {
  Gate gate;
  handler_ = [&](const Request&, Response&) { gate.Wait(); };
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  TestClient first(port_), second(port_);
  first.Send("GET /held HTTP/1.1\r\n\r\n");
  second.Send("GET /held HTTP/1.1\r\n\r\n");
  gate.WaitForHeld(2);
  TestClient third(port_);  // in the backlog
  third.Send("GET /third HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(third.StillOpen());
  gate.Open();
  EXPECT_EQ(ParseAnswer(first.ReadAll()).status, 200);
  EXPECT_EQ(ParseAnswer(second.ReadAll()).status, 200);
  EXPECT_EQ(ParseAnswer(third.ReadAll()).status, 200);
  EXPECT_EQ(calls_.load(), 3);
}

TEST_F(ServerTest, IdleAndHalfSentClientsAreDroppedAfterTheirTimes) {
  ServerLimits limits;
  limits.idle_timeout = 200ms;
  limits.read_timeout = 300ms;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    if (i % 2) clients.back()->Send(kHalfRequest);
  }
  for (auto& client : clients) EXPECT_TRUE(ClosedByServer(*client));
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(Get(port_, "/next").status, 200);
}

// A handler may run longer than the client had for its request: that time counts against no
// deadline of the client's, and a reply too large for one send still goes out whole after it.
TEST_F(ServerTest, AReplyAfterAHandlerLongerThanTheReadTimeGoesOutWhole) {
  ServerLimits limits;
  limits.idle_timeout = 100ms;
  limits.read_timeout = 100ms;
  Start(limits);
  const std::string body(32 << 20, 'x');
  handler_ = [&](const Request&, Response& response) {
    std::this_thread::sleep_for(500ms);  // past the read time's end, so its timer goes off
    response.ContentType = "text/plain";
    response.ContentText = body;
  };
  // In two pieces, so that the connection waits for the rest, under the read time.
  TestClient client(port_);
  client.Send("GET /slow HTTP/1.1\r\n");
  std::this_thread::sleep_for(20ms);
  client.Send("Host: x\r\n\r\n");
  const WireAnswer a = ParseAnswer(client.ReadAll());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), body.size());
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// A client outside the client networks gets a plain 403 for whatever it sends, its body
// included, without the handler; each refusal is reported with the client's address.
// A client inside is served as before.
TEST_F(ServerTest, ClientOutsideTheNetworksGetsAPlain403) {
  std::mutex refused_mutex;
  std::vector<std::string> refused;
  server_.SetClientNetworks(ClientNetworks::Parse("127.0.0.1 10.0.0.0/8"));
  server_.OnClientRefused([&](const std::string& ip) {
    std::lock_guard lock(refused_mutex);
    refused.push_back(ip);
  });
  Start();
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /cmd?GETPAR HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
          std::string(5000, 'x'),
      "PUT /x HTTP/1.1\r\nHost: a\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
      // A body beyond the server's limit: still 403, not 413.
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5000000\r\n\r\n" + std::string(100000, 'y'),
  };
  for (const std::string& request : requests) {
    TestClient outsider(port_, 60, "127.0.0.2");
    ASSERT_TRUE(outsider.connected());
    outsider.Send(request);
    const WireAnswer a = ParseAnswer(outsider.ReadAll());
    ASSERT_TRUE(a.complete) << a.raw;
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.reason, "Forbidden");
    const bool head = request.starts_with("HEAD");
    EXPECT_EQ(a.body, head ? "" : "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>");
    EXPECT_EQ(a.Header("content-length"), "46");
    EXPECT_EQ(a.Header("connection"), "close");
  }
  EXPECT_EQ(calls_.load(), 0);
  {
    std::lock_guard lock(refused_mutex);
    EXPECT_EQ(refused, std::vector<std::string>(std::size(requests), "127.0.0.2"));
  }
  const WireAnswer inside = Get(port_, "/cmd?GETPAR");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(calls_.load(), 1);
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// A chunked body taken apart; `whole` tells whether its last chunk came.
std::string Dechunk(std::string_view body, bool& whole) {
  std::string out;
  whole = false;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) {
      whole = body == "\r\n";
      return out;
    }
    if (body.size() < size + 2) return out;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// A body whose producer runs on a thread of the test's, started by the handler.
class ProducedBody : public ServerTest {
 protected:
  void Produce(std::size_t capacity, std::function<void(BodyPipe&)> produce) {
    handler_ = [this, capacity, produce](const Request&, Response& response) {
      auto pipe = std::make_shared<BodyPipe>(capacity);
      response.ContentType = "image/jpeg";
      response.ContentPipe = pipe;
      producer_ = std::thread([pipe, produce] { produce(*pipe); });
    };
  }
  void TearDown() override {
    ServerTest::TearDown();
    if (producer_.joinable()) producer_.join();
  }
  std::thread producer_;
};

// The first bytes reach the client before the producer has made the rest; chunked for HTTP/1.1,
// until the connection ends for HTTP/1.0; every byte in order, larger than the pipe holds.
TEST_F(ProducedBody, IsSentWhileItIsMade) {
  for (const bool http10 : {false, true}) {
    SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
    std::atomic<bool> first_read{false};
    const std::string rest(3 * 1024 * 1024 + 17, 'r');
    Produce(64 * 1024, [&](BodyPipe& pipe) {
      ASSERT_TRUE(pipe.Write("first"));
      while (!first_read) std::this_thread::yield();
      ASSERT_TRUE(pipe.Write(rest));
      pipe.Finish();
    });
    Start();
    TestClient client(port_);
    client.Send(std::string("GET /page.jpg HTTP/1.") + (http10 ? "0" : "1") +
                "\r\nHost: h\r\n\r\n");
    std::string raw;
    char buf[4096];
    while (raw.find("first") == std::string::npos) {
      const ssize_t n = client.ReadSome(buf, sizeof buf);
      ASSERT_GT(n, 0) << raw;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    first_read = true;
    raw += client.ReadAll();
    const WireAnswer a = ParseAnswer(raw);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "image/jpeg");
    EXPECT_EQ(a.Header("content-length"), "");
    if (http10) {
      EXPECT_EQ(a.Header("transfer-encoding"), "");
      EXPECT_TRUE(a.body == "first" + rest) << a.body.size();
    } else {
      EXPECT_EQ(a.Header("transfer-encoding"), "chunked");
      bool whole = false;
      EXPECT_TRUE(Dechunk(a.body, whole) == "first" + rest) << a.body.size();
      EXPECT_TRUE(whole);
    }
    producer_.join();
    server_.SetActive(false);
  }
}

// A producer that fails mid-body: the client gets what was made and the connection ends without
// the last chunk, so that it cannot take the part for the whole.
TEST_F(ProducedBody, AFailureEndsTheReplyWithoutItsLastChunk) {
  Produce(64 * 1024, [](BodyPipe& pipe) {
    pipe.Write("part of it");
    pipe.Fail();
  });
  Start();
  const WireAnswer a = Get(port_, "/page.jpg");
  ASSERT_TRUE(a.complete) << a.raw;
  bool whole = true;
  EXPECT_EQ(Dechunk(a.body, whole), "part of it");
  EXPECT_FALSE(whole);
}

// A client that goes away mid-body, and a HEAD request, which gets no body: the producer's writes
// fail, so that it stops instead of waiting for room for ever.
TEST_F(ProducedBody, TheProducerIsStoppedWhenTheBodyIsNotWanted) {
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "client gone");
    std::atomic<bool> stopped{false};
    Produce(64 * 1024, [&](BodyPipe& pipe) {
      const std::string piece(1024 * 1024, 'p');
      while (pipe.Write(piece)) {
      }
      stopped = true;
      pipe.Finish();
    });
    Start();
    {
      TestClient client(port_);
      client.Send(std::string(head ? "HEAD" : "GET") + " /page.jpg HTTP/1.1\r\nHost: h\r\n\r\n");
      char buf[1024];
      const ssize_t n = client.ReadSome(buf, sizeof buf);
      ASSERT_GT(n, 0);
      if (head) {
        const WireAnswer a =
            ParseAnswer(std::string(buf, static_cast<std::size_t>(n)) + client.ReadAll());
        EXPECT_EQ(a.body, "");
      }
    }  // gone with the body unread
    producer_.join();
    EXPECT_TRUE(stopped);
    server_.SetActive(false);
  }
}

}  // namespace
}  // namespace platform::http
