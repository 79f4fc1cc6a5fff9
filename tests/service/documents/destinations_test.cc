// Delivery to where documents are filed: a folder gets whole files under names that never
// collide; a paperless-style archive gets the PDF posted to its API with the token, answered by
// a stand-in of that API on loopback; every failure is a text without the token.
#include "service/documents/destinations.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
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
using tcp = boost::asio::ip::tcp;

constexpr const char* kToken = "0123secret-token-4567";

// The archive's post_document, answering one request with `status`.
class StandInArchive {
 public:
  explicit StandInArchive(unsigned status)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, status] {
      try {
        tcp::socket socket = acceptor_.accept();
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 << 20);
        http::read(socket, buffer, parser);
        request_ = parser.release();
        http::response<http::string_body> response(static_cast<http::status>(status), 11);
        response.body() = status == 200 ? "\"4b2f\"" : "{\"detail\":\"Invalid token.\"}";
        response.prepare_payload();
        http::write(socket, response);
      } catch (const std::exception&) {
      }
    });
  }
  ~StandInArchive() {
    acceptor_.close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/paperless";
  }
  const http::request<http::string_body>& request() {
    thread_.join();
    return request_;
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  http::request<http::string_body> request_;
};

class DestinationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quillet-deliver-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "consume");
    pdf_ = dir_ / "built.pdf";
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.5\n" << std::string(300000, 'p') << "%%EOF\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Delivery Of(const std::string& file) { return Delivery{pdf_, file, "Title \xC3\xA9", 2}; }
  fs::path dir_, pdf_;
};

TEST_F(DestinationsTest, AFolderGetsWholeFilesUnderNamesThatNeverCollide) {
  std::ofstream(dir_ / "consume" / "Letter.pdf") << "already there";
  fs::path first, second;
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Letter (2).pdf", "Letter (3).pdf", "Letter.pdf"}));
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
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = request.body();
  EXPECT_NE(body.find("name=\"title\"\r\n\r\nTitle \xC3\xA9\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"document\"; filename=\"Letter.pdf\"\r\nContent-Type: "
                      "application/pdf\r\n\r\n" +
                      testing::ReadFile(pdf_) + "\r\n--" + boundary + "--\r\n"),
            std::string::npos);
}

TEST_F(DestinationsTest, AnArchiveThatRefusesOrIsDownIsAnErrorWithoutTheToken) {
  std::optional<std::string> refused, down;
  {
    StandInArchive archive(403);
    refused = DeliverToArchive(*ParseArchiveUrl(archive.url()), kToken, Of("Letter.pdf"));
  }
  {
    // A port nothing listens on any more.
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = a.local_endpoint().port();
    a.close();
    down = DeliverToArchive(*ParseArchiveUrl("http://127.0.0.1:" + std::to_string(port)), kToken,
                            Of("Letter.pdf"));
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("refused the token (HTTP 403)"), std::string::npos) << *refused;
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("cannot be reached"), std::string::npos) << *down;
  for (const auto& text : {*refused, *down}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(ArchiveUrlTest, OnlyPlainHttpAddresses) {
  const auto a = ParseArchiveUrl("http://archive.local:8000/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "archive.local");
  EXPECT_EQ(a->port, "8000");
  EXPECT_EQ(a->path, "");
  EXPECT_EQ(ParseArchiveUrl("http://archive")->port, "80");
  for (const char* bad : {"", "archive:8000", "https://archive", "http://", "http://user:pw@a/",
                          "http://a:80x/", "http://a/p?q", "http://a/p\r\nX: y"}) {
    EXPECT_FALSE(ParseArchiveUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillet::documents
