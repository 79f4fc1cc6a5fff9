// Delivery to where documents are filed: a folder gets whole files under names that never
// collide; a paperless-style archive gets the PDF posted to its API with the token, answered by
// a stand-in of that API on loopback; every failure is a text without the token.
#include "service/documents/destinations.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/service/documents/text_page.h"

namespace quillet::documents {
namespace {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Contains the word "secret" so that the tests can search an error text for that part and also
// catch a token that was cut short.
constexpr const char* kToken = "0123secret-token-4567";

// The archive's post_document, answering one request with `status`; over TLS with the
// certificate and key files given.
class StandInArchive {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, so a
  // delivery can connect before the thread has reached accept. Giving a certificate is what turns
  // TLS on.
  explicit StandInArchive(unsigned status, const fs::path& cert = {}, const fs::path& key = {})
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        tls_(!cert.empty()) {
    if (tls_) {
      // Loaded before the thread starts, because the thread uses the context for its handshake.
      context_.use_certificate_chain_file(cert.string());
      context_.use_private_key_file(key.string(), ssl::context::pem);
    }
    // Takes one connection, answers it and ends. It starts in the constructor's body, when the
    // members it uses have been built.
    thread_ = std::thread([this, status] {
      // A refused handshake is an expected outcome in the TLS tests. An exception that left the
      // thread's function would end the whole process, so it stops here and request_ keeps its
      // empty value.
      try {
        tcp::socket socket = acceptor_.accept();
        if (tls_) {
          ssl::stream<tcp::socket> stream(std::move(socket), context_);
          stream.handshake(ssl::stream_base::server);
          Answer(stream, status);
          // The client may already have dropped the connection without a TLS goodbye; the answer
          // has been sent by then, so the error does not matter.
          boost::system::error_code ignored;
          stream.shutdown(ignored);
        } else {
          Answer(socket, status);
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~StandInArchive() {
    acceptor_.close();
    // request() may have joined the thread already, and joining it a second time would throw.
    if (thread_.joinable()) thread_.join();
  }
  // The host can be replaced by a name for the same loopback port, which the certificate tests
  // need. The path checks that an archive below a sub-path is addressed correctly.
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" +
           std::to_string(acceptor_.local_endpoint().port()) + "/paperless";
  }
  // Waits for the thread to finish, which is why request_ can be read without a lock. Call it once
  // per archive, and after the delivery: before it the thread would still be waiting for a
  // connection.
  const http::request<http::string_body>& request() {
    thread_.join();
    return request_;
  }

 private:
  template <typename Stream>
  void Answer(Stream& stream, unsigned status) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 64 MiB, far more than the test PDF; the parser fails a request whose body goes over its
    // limit.
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    request_ = parser.release();
    http::response<http::string_body> response(static_cast<http::status>(status), 11);
    // A 200 is answered with a JSON string, other statuses with an object that has a detail text.
    response.body() = status == 200 ? "\"4b2f\"" : "{\"detail\":\"Invalid token.\"}";
    // Names another host, so a delivery that followed redirects would leave this archive.
    if (status == 302) response.set(http::field::location, "http://elsewhere.example/");
    // Sets the Content-Length, which tells the client where the body ends.
    response.prepare_payload();
    http::write(stream, response);
  }

  // Ahead of acceptor_, which is built on it and has to be destroyed before it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  bool tls_;
  ssl::context context_{ssl::context::tls_server};
  std::thread thread_;
  http::request<http::string_body> request_;
};

class DestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; the remove_all below
    // clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("quillet-deliver-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "consume");
    pdf_ = dir_ / "built.pdf";
    // The large filler makes a delivery that copies or sends just part of the file show up in the
    // comparisons. The temporary stream closes at the end of the statement, so the file is
    // complete before a test reads it.
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.5\n" << std::string(300000, 'p') << "%%EOF\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Delivery Of(const std::string& file) { return Delivery{pdf_, file, "Title \xC3\xA9", 2}; }
  fs::path dir_, pdf_;
};

TEST_F(DestinationsTest, AFolderGetsWholeFilesUnderNamesThatNeverCollide) {
  // The plain name is taken from the start, so the first delivery has to move to "(2)" and the
  // second, finding that taken as well, to "(3)".
  std::ofstream(dir_ / "consume" / "Letter.pdf") << "already there";
  fs::path first, second;
  // No value means delivered; a value is the text of the failure. The name the file really got
  // comes back through the last argument.
  EXPECT_EQ(DeliverToFolder(dir_ / "consume", Of("Letter.pdf"), &first), std::nullopt);
  EXPECT_EQ(DeliverToFolder(dir_ / "consume", Of("Letter.pdf"), &second), std::nullopt);
  EXPECT_EQ(first.filename(), "Letter (2).pdf");
  EXPECT_EQ(second.filename(), "Letter (3).pdf");
  EXPECT_EQ(testing::ReadFile(dir_ / "consume" / "Letter.pdf"), "already there");
  EXPECT_EQ(testing::ReadFile(second), testing::ReadFile(pdf_));
  // Only whole files under their final names: nothing else is in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "consume")) {
    names.push_back(e.path().filename());
  }
  // A directory is listed in no particular order. Sorted by bytes, "Letter (2).pdf" precedes
  // "Letter.pdf" because a space sorts before a dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Letter (2).pdf", "Letter (3).pdf", "Letter.pdf"}));
  // A folder that does not exist is reported and not created.
  const auto missing = DeliverToFolder(dir_ / "gone", Of("Letter.pdf"));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("is not there"), std::string::npos);
}

TEST_F(DestinationsTest, TheArchiveGetsThePdfWithTheToken) {
  StandInArchive archive(200);
  const auto address = ParseArchiveUrl(archive.url());
  ASSERT_TRUE(address);
  EXPECT_EQ(DeliverToArchive(*address, kToken, Of("Letter.pdf")), std::nullopt);
  const auto& request = archive.request();
  EXPECT_EQ(request.method(), http::verb::post);
  EXPECT_EQ(request.target(), "/paperless/api/documents/post_document/");
  EXPECT_EQ(request[http::field::authorization], std::string("Token ") + kToken);
  const std::string type(request[http::field::content_type]);
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  // Taken from the header so that the body can be checked against the very boundary it announces.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = request.body();
  // The title travels as raw UTF-8 bytes, without any escaping.
  EXPECT_NE(body.find("name=\"title\"\r\n\r\nTitle \xC3\xA9\r\n"), std::string::npos);
  // Checks the file part in one piece: its headers, the PDF byte for byte, and the closing
  // boundary right behind it. That also fixes the file as the last part of the form.
  EXPECT_NE(body.find("name=\"document\"; filename=\"Letter.pdf\"\r\nContent-Type: "
                      "application/pdf\r\n\r\n" +
                      testing::ReadFile(pdf_) + "\r\n--" + boundary + "--\r\n"),
            std::string::npos);
}

TEST_F(DestinationsTest, AnArchiveThatRefusesOrIsDownIsAnErrorWithoutTheToken) {
  // Kept outside the blocks so that all three texts can go through the same search for the token
  // after their archives are gone.
  std::optional<std::string> refused, redirected, down;
  {
    StandInArchive archive(403);
    refused = DeliverToArchive(*ParseArchiveUrl(archive.url()), kToken, Of("Letter.pdf"));
  }
  {
    // Beast follows nothing by itself; the point is that the delivery does not either, so the
    // token never reaches the address the archive points to.
    StandInArchive archive(302);
    redirected = DeliverToArchive(*ParseArchiveUrl(archive.url()), kToken, Of("Letter.pdf"));
  }
  {
    // A port nothing listens on any more.
    boost::asio::io_context io;
    // Binding to port 0 and closing again yields a port number that was free a moment ago, so
    // connecting to it should be refused.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = a.local_endpoint().port();
    a.close();
    down = DeliverToArchive(*ParseArchiveUrl("http://127.0.0.1:" + std::to_string(port)), kToken,
                            Of("Letter.pdf"));
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("refused the token (HTTP 403)"), std::string::npos) << *refused;
  ASSERT_TRUE(redirected);
  EXPECT_NE(redirected->find("redirect (HTTP 302), which is not followed"), std::string::npos)
      << *redirected;
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("cannot be reached"), std::string::npos) << *down;
  for (const auto& text : {*refused, *redirected, *down}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// A CA of the test's own and certificates from it, made with the openssl command.
class TlsArchiveTest : public DestinationsTest {
 protected:
  // The base creates dir_, and the openssl commands run inside it, so the base has to go first.
  void SetUp() override {
    DestinationsTest::SetUp();
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=Quillet-test-CA -addext basicConstraints=critical,CA:TRUE"
        " -keyout ca.key -out ca.pem");
    // This CA signs the "unknownca" certificate and is not handed to any delivery.
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=Stranger-CA -keyout stranger.key -out stranger.pem");
    // Each bad certificate is wrong in one respect. "othername" comes from the right CA but names
    // another host; "unknownca" names the right hosts but has the wrong issuer. A rejection
    // therefore points to one check.
    Issue("good", "IP:127.0.0.1,DNS:localhost", "ca");
    Issue("othername", "DNS:other.example", "ca");
    Issue("unknownca", "IP:127.0.0.1,DNS:localhost", "stranger");
  }
  // Runs the command in dir_, so the bare file names end up there. The output is thrown away; on
  // failure the command itself is what the message shows.
  void Run(const std::string& command) {
    ASSERT_EQ(
        std::system(("cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1").c_str()), 0)
        << command;
  }
  void Issue(const std::string& name, const std::string& alt, const std::string& ca) {
    // The names go into an extension file that is passed when the CA signs. The request itself
    // holds just a common name, which is not a host the tests connect to.
    std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << alt << "\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
        " -keyout " + name + ".key -out " + name + ".csr");
    // -CAcreateserial creates the CA's serial number file if it is not there yet, so the first
    // certificate of a CA needs no extra step.
    Run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -extfile " + name + ".ext -out " + name + ".pem");
  }
  fs::path Cert(const std::string& name) { return dir_ / (name + ".pem"); }
  fs::path Key(const std::string& name) { return dir_ / (name + ".key"); }
};

TEST_F(TlsArchiveTest, TheTokenGoesOnlyToAnArchiveWhoseCertificateVerifies) {
  {
    StandInArchive archive(200, Cert("good"), Key("good"));
    const auto address = ParseArchiveUrl(archive.url());
    ASSERT_TRUE(address && address->tls);
    // The test CA is in no system store, so this succeeds because its file is passed along.
    EXPECT_EQ(DeliverToArchive(*address, kToken, Of("Letter.pdf"), Cert("ca").string()),
              std::nullopt);
    EXPECT_EQ(archive.request()[http::field::authorization], std::string("Token ") + kToken);
  }
  {
    // The same by host name, which also goes out as the server name (SNI).
    StandInArchive archive(200, Cert("good"), Key("good"));
    EXPECT_EQ(DeliverToArchive(*ParseArchiveUrl(archive.url("localhost")), kToken, Of("Letter.pdf"),
                               Cert("ca").string()),
              std::nullopt);
    EXPECT_EQ(archive.request().target(), "/paperless/api/documents/post_document/");
  }
  struct Case {
    const char* what;
    const char* cert;
    bool with_ca_file;
  };
  // The first row uses the good certificate, so the missing CA file is the one reason for it to
  // fail; the other two rows have the CA file and fail because of the certificate.
  for (const Case& c : {Case{"the site's CA not given: the system's store lacks it", "good", false},
                        Case{"a certificate for another name", "othername", true},
                        Case{"a certificate from a CA nobody trusts", "unknownca", true}}) {
    StandInArchive archive(200, Cert(c.cert), Key(c.cert));
    const auto failure = DeliverToArchive(*ParseArchiveUrl(archive.url()), kToken, Of("Letter.pdf"),
                                          c.with_ca_file ? Cert("ca").string() : "");
    ASSERT_TRUE(failure) << c.what;
    EXPECT_NE(failure->find("has a certificate that does not verify"), std::string::npos)
        << c.what << ": " << *failure;
    EXPECT_EQ(failure->find("secret"), std::string::npos) << *failure;
    // The handshake failed, so the request (and its token) never went out.
    EXPECT_TRUE(archive.request().body().empty()) << c.what;
  }
  // The failure must speak of the CA file and not of the connection, so a missing file has to be
  // noticed before connecting gets a chance to fail.
  const auto no_ca = DeliverToArchive(*ParseArchiveUrl("https://127.0.0.1:1"), kToken,
                                      Of("Letter.pdf"), (dir_ / "missing.pem").string());
  ASSERT_TRUE(no_ca);
  EXPECT_NE(no_ca->find("CA file"), std::string::npos) << *no_ca;
}

TEST(ArchiveUrlTest, HttpAndHttpsAddresses) {
  const auto a = ParseArchiveUrl("http://archive.local:8000/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "archive.local");
  EXPECT_EQ(a->port, "8000");
  // The closing slash is dropped, so that appending "/api/..." does not give a double slash.
  EXPECT_EQ(a->path, "");
  EXPECT_FALSE(a->tls);
  // Without a port in the address the scheme decides: 80 for http, 443 for https further down.
  EXPECT_EQ(ParseArchiveUrl("http://archive")->port, "80");
  const auto s = ParseArchiveUrl("https://archive.example/dms");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->tls);
  EXPECT_EQ(s->port, "443");
  EXPECT_EQ(s->path, "/dms");
  // Among the refused are a missing or unknown scheme, a missing host, a user and password in the
  // address, a port with a letter in it, a query, and a line break, which would otherwise end up
  // inside the request's header.
  for (const char* bad :
       {"", "archive:8000", "ftp://archive", "http://", "https://", "http://user:pw@a/",
        "http://a:80x/", "http://a/p?q", "http://a/p\r\nX: y"}) {
    EXPECT_FALSE(ParseArchiveUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillet::documents
