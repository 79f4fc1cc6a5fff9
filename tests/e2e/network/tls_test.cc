// The web server over TLS in the installed service, checked with curl, which verifies the
// certificate it is given: the machine's self-signed one made by quillet-tls-cert, or one the
// settings name, signed by the test's own authority. A scan is done and fetched over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kVirtualProduct[] = "Quillet Virtual Scanner";

bool Have(const char* program) {
  return e2e::Run({"/bin/sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SecureWebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    if (!Have("curl") || !Have("openssl")) GTEST_SKIP() << "curl or openssl is missing";
    port_ = m_.PrepareScanService();
    tls_port_ = FreeLoopbackPort();
    m_.AddVirtualScanner("a");
    m_.SetSetting("Scanner", kVirtualProduct);
    m_.SetSetting("TlsPort", std::to_string(tls_port_));
  }

  void Start() {
    m_.InstallService();
    m_.StartService();
    ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << m_.LogsText();
  }

  // curl over TLS trusting `ca` alone; its output, or "" when it fails (the failure is the
  // test's).
  std::string Curl(const fs::path& ca, const std::string& path, const std::string& extra = {}) {
    const RunResult r =
        e2e::Run({"/bin/sh", "-c",
                  "curl -sS --max-time 60 --cacert '" + ca.string() + "' " + extra + " 'https://" +
                      host_ + ":" + std::to_string(tls_port_) + path + "'"});
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return r.exit_code == 0 ? r.out : std::string();
  }

  Machine m_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::string host_ = "localhost";
};

// The machine's own certificate: made with its names and a key only root can read, and then the
// page, the commands, eSCL and a whole scan over TLS, beside the plain port as before.
TEST_F(SecureWebServer, ServesThePageCommandsEsclAndAScanWithTheMachinesCertificate) {
  const RunResult made = m_.Tool("quillet-tls-cert", {});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path crt = m_.root() / "tls" / "quillet.crt";
  EXPECT_EQ(Mode(m_.root() / "tls" / "quillet.key"), 0600u);
  EXPECT_EQ(Mode(m_.root() / "tls"), 0700u);
  // Made once: a second run keeps the pair clients were given.
  const std::string first = ReadFile(crt);
  ASSERT_EQ(m_.Tool("quillet-tls-cert", {}).exit_code, 0);
  EXPECT_EQ(ReadFile(crt), first);
  Start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(
      m_.WaitForLogMessage("Secure web server started on port " + std::to_string(tls_port_)));

  EXPECT_EQ(Curl(crt, "/"), ReadFile(m_.program_folder() / "docroot" / "index.html"));
  EXPECT_EQ(JsonMember(Curl(crt, "/cmd?GETPAR"), "res"), "1");
  const std::string caps = Curl(crt, "/eSCL/ScannerCapabilities");
  EXPECT_NE(caps.find("https://localhost:" + std::to_string(tls_port_) + "/"), std::string::npos)
      << caps;
  // The certificate carries the loopback address too.
  host_ = "127.0.0.1";
  const std::string started = Curl(crt, "/cmd?STARTSCAN;100;0|0|2|2;COLOR");
  ASSERT_EQ(JsonMember(started, "res"), "1") << started;
  const std::string id = JsonMember(started, "id");
  std::string src;
  ASSERT_TRUE(WaitFor(
      [&] {
        src = JsonMember(Curl(crt, "/cmd?GETIMAGE;" + id), "src");
        return !src.empty();
      },
      60s))
      << m_.LogsText();
  const std::string jpeg = Curl(crt, "/" + src);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  Curl(crt, "/cmd?STARTTRANS");

  // The plain port is as it was.
  const auto plain = HttpGet(port_, "/cmd?GETPAR");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(JsonMember(plain->body, "res"), "1");
}

// Files the settings name, a certificate signed by an authority of the test's: the client trusts
// that authority only.
TEST_F(SecureWebServer, UsesTheCertificateTheSettingsName) {
  const fs::path dir = m_.root() / "own-ca";
  fs::create_directories(dir);
  const std::string d = dir.string();
  const RunResult made = e2e::Run(
      {"/bin/sh", "-c",
       "cd '" + d +
           "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA "
           "-keyout ca.key -out ca.crt 2>/dev/null && "
           "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
           "-out server.csr 2>/dev/null && "
           "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext && "
           "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
           "-extfile ext -out server.crt 2>/dev/null && cat server.crt ca.crt > chain.crt"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  m_.SetSetting("TlsCertificate", d + "/chain.crt");
  m_.SetSetting("TlsKey", d + "/server.key");
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Curl(dir / "ca.crt", "/"), ReadFile(m_.program_folder() / "docroot" / "index.html"));
}

// AllowedClients holds on the TLS port as on the plain one, and a client knocking on both is one
// line of the log.
TEST_F(SecureWebServer, AllowedClientsHoldOverTlsWithOneLineForBothPorts) {
  ASSERT_EQ(m_.Tool("quillet-tls-cert", {}).exit_code, 0);
  const fs::path crt = m_.root() / "tls" / "quillet.crt";
  m_.SetSetting("AllowedClients", "127.0.0.1");
  Start();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(crt, "/cmd?GETPAR", "-o /dev/null -w '%{http_code}' --interface 127.0.0.2"),
              "403");
    const auto plain = HttpRequestBetween("127.0.0.2", "127.0.0.1", port_, "GET", "/");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status, 403);
  }
  EXPECT_EQ(JsonMember(Curl(crt, "/cmd?GETPAR"), "res"), "1");
  const auto messages = m_.ActivityLogMessages();
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "Refused 127.0.0.2: not an allowed client"), 1)
      << m_.LogsText();
}

// A certificate that is not there: the secure server says so, the event log why, and the plain
// port serves as before.
TEST_F(SecureWebServer, AMissingCertificateLeavesThePlainPortServing) {
  Start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(m_.WaitForLogMessage("Secure web server could not start - see the event log"));
  EXPECT_TRUE(m_.EventLogHas("Warning", (m_.root() / "tls" / "quillet.crt").string()))
      << m_.LogsText();
  EXPECT_FALSE(PortListening(tls_port_));
  const auto plain = HttpGet(port_, "/cmd?GETPAR");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(JsonMember(plain->body, "res"), "1");
}

}  // namespace
}  // namespace quillet::e2e
