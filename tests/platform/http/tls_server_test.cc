// The server over TLS, checked with curl, which verifies the certificate it is given: the same
// replies as on a plain port inside TLS, files in pieces, bodies, the client networks, slow
// clients that hold no thread, and files that do not read.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/sharedfile/shared_file.h"
#include "tests/platform/http/test_client.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using quillet_test::TestClient;

struct CurlResult {
  int exit_code = -1;
  std::string out;
};

// curl with `args`, its standard output; its error output is dropped.
CurlResult Curl(const std::string& args) {
  CurlResult r;
  FILE* pipe = ::popen(("curl -sS --max-time 60 " + args + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The head of a reply without its Date line, which differs from one second to the next.
std::string HeadWithoutDate(const std::string& reply) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
  const auto date = head.find("Date: ");
  if (date != std::string::npos) head.erase(date, head.find("\r\n", date) + 2 - date);
  return head;
}

class TlsServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v curl >/dev/null && command -v openssl >/dev/null") != 0) return;
    folder_ =
        new fs::path(fs::temp_directory_path() / ("quillet-tls-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // The machine's own certificate, made as the installation makes it.
    const std::string make = std::string("sh '") + QUILLET_SOURCE_DIR +
                             "/platform/tls/quillet-tls-cert' '" + (*folder_ / "tls").string() +
                             "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("quillet-tls-cert failed");
  }
  static void TearDownTestSuite() {
    if (folder_ == nullptr) return;
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "curl or openssl is missing";
  }
  void TearDown() override {
    tls_.SetActive(false);
    plain_.SetActive(false);
    for (std::thread& t : producers_) t.join();
  }

  // Piece `i` of a produced body.
  static std::string Produced(int i) { return std::string(50000, static_cast<char>('A' + i % 26)); }

  static fs::path Crt() { return *folder_ / "tls" / "quillet.crt"; }
  static fs::path Key() { return *folder_ / "tls" / "quillet.key"; }

  // Both servers with the same handler: files by name from the test folder, anything else a
  // JSON reply that tells the body's size.
  void Start(ServerLimits limits = {}, ClientNetworks networks = {}) {
    for (HttpServer* server : {&plain_, &tls_}) {
      server->SetLimits(limits);
      server->AddBinding("127.0.0.1", 0);
      server->SetClientNetworks(networks);
      server->OnClientRefused([this](const std::string&) { ++refused_; });
      server->OnCommandGet([this](const Request& request, Response& response) {
        ++calls_;
        secure_seen_ = request.Secure;
        if (request.Document == "/produced" || request.Document == "/produced-and-failed") {
          // A body made on a thread of its own while it is sent.
          auto pipe = std::make_shared<BodyPipe>(64 * 1024);
          response.ContentPipe = pipe;
          const bool fail = request.Document == "/produced-and-failed";
          std::lock_guard lock(producers_mutex_);
          producers_.emplace_back([pipe, fail] {
            for (int i = 0; i < 40 && pipe->Write(Produced(i)); ++i) {
            }
            fail ? pipe->Fail() : pipe->Finish();
          });
          return;
        }
        const fs::path file = *folder_ / request.Document.substr(1);
        if (request.Document.size() > 1 && fs::is_regular_file(file)) {
          response.ContentType = "text/html";
          response.ContentStream = std::make_unique<sharedfile::SharedFile>(
              sharedfile::SharedFile::OpenReadDenyWrite(file));
          return;
        }
        response.ContentType = "application/json";
        response.ContentText = "{\"res\":\"1\",\"body\":\"" + std::to_string(request.Body.size()) +
                               "\",\"q\":\"" + request.QueryParams + "\"}";
      });
    }
    tls_.SetTls(TlsFiles{Crt().string(), Key().string()});
    plain_.SetActive(true);
    tls_.SetActive(true);
  }

  std::string Url(const std::string& path) {
    return "'https://localhost:" + std::to_string(tls_.BoundPort()) + path + "'";
  }
  std::string Trusted() { return "--cacert '" + Crt().string() + "' "; }

  static fs::path* folder_;
  HttpServer plain_;
  HttpServer tls_;
  std::atomic<int> calls_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> secure_seen_{false};
  std::mutex producers_mutex_;
  std::vector<std::thread> producers_;
};

fs::path* TlsServerTest::folder_ = nullptr;

// The certificate is checked, and the reply inside TLS is the plain port's, byte for byte but
// for the date.
TEST_F(TlsServerTest, RepliesAreThePlainPortsInsideTls) {
  Start();
  std::ofstream(*folder_ / "page.html") << "<html>scan</html>";
  for (const std::string path : {"/page.html", "/cmd?GETPAR", "/missing?x"}) {
    SCOPED_TRACE(path);
    const CurlResult tls = Curl("-i " + Trusted() + Url(path));
    ASSERT_EQ(tls.exit_code, 0);
    EXPECT_TRUE(secure_seen_.load());
    const quillet_test::WireAnswer plain =
        quillet_test::Get(plain_.BoundPort(), path.substr(0, path.size()));
    EXPECT_FALSE(secure_seen_.load());
    EXPECT_EQ(HeadWithoutDate(tls.out), HeadWithoutDate(plain.raw));
    EXPECT_EQ(tls.out.substr(tls.out.find("\r\n\r\n") + 4), plain.body);
  }
  // A client that trusts nothing it was not given refuses the server's certificate (curl's 60),
  // and one given it checks the name: 127.0.0.1 is one of the names it carries.
  EXPECT_EQ(Curl(Url("/page.html")).exit_code, 60);
  EXPECT_EQ(
      Curl(Trusted() + "'https://127.0.0.1:" + std::to_string(tls_.BoundPort()) + "/page.html'")
          .out,
      "<html>scan</html>");
  // Plain HTTP on the TLS port gets no reply.
  const quillet_test::WireAnswer mixed = quillet_test::Get(tls_.BoundPort(), "/page.html");
  EXPECT_NE(mixed.status, 200);
}

TEST_F(TlsServerTest, LargeFileAndRequestBodyCrossWhole) {
  Start();
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(*folder_ / "big.bin", std::ios::binary) << big;
  const fs::path got = *folder_ / "got.bin";
  ASSERT_EQ(Curl(Trusted() + "-o '" + got.string() + "' " + Url("/big.bin")).exit_code, 0);
  EXPECT_TRUE(ReadFile(got) == big);
  // HEAD: the head alone.
  const CurlResult head = Curl("-I " + Trusted() + Url("/big.bin"));
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(big.size())), std::string::npos);

  std::ofstream(*folder_ / "body.txt") << std::string(300000, 'b');
  const CurlResult post = Curl(Trusted() + "--data-binary @'" + (*folder_ / "body.txt").string() +
                               "' " + Url("/eSCL/ScanJobs"));
  EXPECT_EQ(post.out, "{\"res\":\"1\",\"body\":\"300000\",\"q\":\"\"}");
  // Beyond the body limit: the 413 arrives although the client is still sending.
  std::ofstream(*folder_ / "too-large.txt") << std::string(3 * 1024 * 1024, 'b');
  const CurlResult large = Curl("-i -H 'Expect:' " + Trusted() + "--data-binary @'" +
                                (*folder_ / "too-large.txt").string() + "' " + Url("/x"));
  EXPECT_EQ(large.out.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << large.out;
}

// A body made while it is sent crosses TLS whole, in chunks; one whose producer fails ends
// without its last chunk, and the client says the transfer is incomplete.
TEST_F(TlsServerTest, AProducedBodyCrossesWholeOrVisiblyCutOff) {
  Start();
  const fs::path got = *folder_ / "produced.bin";
  const CurlResult whole = Curl(Trusted() + "-o '" + got.string() + "' " + Url("/produced"));
  ASSERT_EQ(whole.exit_code, 0);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += Produced(i);
  EXPECT_TRUE(ReadFile(got) == expected);
  const CurlResult cut =
      Curl(Trusted() + "-o '" + got.string() + "' " + Url("/produced-and-failed"));
  EXPECT_NE(cut.exit_code, 0);
}

TEST_F(TlsServerTest, ClientOutsideTheNetworksGets403OverTls) {
  Start({}, ClientNetworks::Parse("127.0.0.1"));
  for (int i = 0; i < 3; ++i) {
    const CurlResult r = Curl("-i --interface 127.0.0.2 " + Trusted() + Url("/cmd?GETPAR"));
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("<HTML><BODY><B>403 Forbidden</B></BODY></HTML>"), std::string::npos);
  }
  // One that sends a large body meanwhile still reads its 403.
  std::ofstream(*folder_ / "large.txt") << std::string(3 * 1024 * 1024, 'b');
  const CurlResult post =
      Curl("-i --interface 127.0.0.2 -H 'Expect:' " + Trusted() + "--data-binary @'" +
           (*folder_ / "large.txt").string() + "' " + Url("/eSCL/ScanJobs"));
  EXPECT_EQ(post.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << post.exit_code << post.out;
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(refused_.load(), 4);
  EXPECT_EQ(Curl(Trusted() + Url("/cmd?GETPAR")).out,
            "{\"res\":\"1\",\"body\":\"0\",\"q\":\"GETPAR\"}");
}

// Clients that connect and never begin the handshake, or stop within it,
// hold no thread: with one handler thread and one loop, the next client is answered.
TEST_F(TlsServerTest, StalledHandshakesAndRequestsHoldNoThread) {
  ServerLimits limits;
  limits.handler_threads = 1;
  limits.loop_threads = 1;
  Start(limits);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<TestClient>(tls_.BoundPort()));
    ASSERT_TRUE(stalled.back()->connected());
    // Half a TLS record header: the handshake can go nowhere.
    if (i % 2 == 1) stalled.back()->Send(std::string("\x16\x03\x01", 3));
  }
  EXPECT_EQ(Curl(Trusted() + Url("/cmd?x")).out, "{\"res\":\"1\",\"body\":\"0\",\"q\":\"x\"}");
  EXPECT_TRUE(stalled.front()->StillOpen());
}

// A TLS client over a TestClient's connection, trusting whatever the server presents.
class TlsTestClient {
 public:
  explicit TlsTestClient(std::uint16_t port)
      : tcp_(port), context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_)) {
    SSL_set_fd(ssl_, tcp_.fd());
  }
  ~TlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  bool Handshake() { return tcp_.connected() && SSL_connect(ssl_) == 1; }
  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // The server ended the connection (not the client's own read time-out) before replying.
  bool ClosedByServer() {
    char c;
    errno = 0;
    const int n = SSL_read(ssl_, &c, 1);
    return n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  }

 private:
  TestClient tcp_;
  SSL_CTX* context_;
  SSL* ssl_;
};

// A TLS client is held to a plain one's times: its first byte within the idle time, and from
// there the handshake and the whole request within the read time, so that one that stops within
// its handshake is not kept for the idle time. Meanwhile both ports keep answering.
TEST_F(TlsServerTest, StalledHandshakesAndHalfSentRequestsAreClosedAtTheReadTime) {
  using namespace std::chrono_literals;
  ServerLimits limits;
  limits.idle_timeout = 600s;
  limits.read_timeout = 300ms;
  Start(limits);
  TestClient idle(tls_.BoundPort());
  TestClient half_handshake(tls_.BoundPort());
  ASSERT_TRUE(half_handshake.Send(std::string("\x16\x03\x01", 3)));
  TlsTestClient silent(tls_.BoundPort());
  ASSERT_TRUE(silent.Handshake());
  TlsTestClient half_request(tls_.BoundPort());
  ASSERT_TRUE(half_request.Handshake());
  ASSERT_TRUE(half_request.Send("GET /cmd?GETPAR HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));

  EXPECT_EQ(Curl(Trusted() + Url("/cmd?GETPAR")).out,
            "{\"res\":\"1\",\"body\":\"0\",\"q\":\"GETPAR\"}");
  EXPECT_EQ(quillet_test::Get(plain_.BoundPort(), "/cmd?GETPAR").status, 200);

  char c;
  const ssize_t n = half_handshake.ReadSome(&c, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK));
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(half_request.ClosedByServer());
  EXPECT_TRUE(idle.StillOpen());  // it has its idle time, not the read time
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(TlsServerTest, FilesThatDoNotReadStopTheActivationNamingThem) {
  const fs::path missing = *folder_ / "none.pem";
  struct Case {
    fs::path crt, key, named;
  };
  for (const Case& c :
       {Case{missing, Key(), missing}, Case{Crt(), missing, missing}, Case{Key(), Key(), Key()}}) {
    HttpServer server;
    server.AddBinding("127.0.0.1", 0);
    server.SetTls(TlsFiles{c.crt.string(), c.key.string()});
    try {
      server.SetActive(true);
      ADD_FAILURE() << "activated with " << c.crt << " and " << c.key;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server.Active());
  }
}

}  // namespace
}  // namespace platform::http
