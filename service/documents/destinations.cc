/*
 * Hands a finished PDF to the places the settings name: a folder, or an archive server reached
 * over HTTP or HTTPS. DestinationsFromSettings builds a list of named functions, and calling one
 * with a Delivery runs DeliverToFolder or DeliverToArchive. Both return an empty optional on
 * success and otherwise a sentence saying what went wrong. The archive's address is parsed once,
 * when the list is made, and copied into its function.
 */
#include "service/documents/destinations.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <system_error>

#include "common/settings.h"
#include "service/documents/document_store.h"

namespace quillet::documents {
namespace fs = std::filesystem;

namespace {

// A setting that cannot be read counts as empty, so the list simply lacks that destination or uses
// a default name instead of failing as a whole.
std::string Setting(std::string_view name) {
  try {
    return ReadSetting(name);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::optional<std::string> DeliverToFolder(const fs::path& folder, const Delivery& delivery,
                                           fs::path* written) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "the folder " + folder.string() + " is not there";
  // Drops the last four characters, taken to be ".pdf": "scan.pdf" gives the stem "scan", and a
  // second copy becomes "scan (2).pdf".
  const std::string stem = delivery.file_name.substr(0, delivery.file_name.size() - 4);
  try {
    for (int n = 1; n < 10000; ++n) {
      const fs::path to =
          folder / (n == 1 ? delivery.file_name : stem + " (" + std::to_string(n) + ").pdf");
      // This check only skips names known to be taken. Another writer may still claim the name
      // before the copy, so a false result from CopyFileAtomically also moves on to the next
      // number.
      if (fs::exists(to, ec)) continue;
      if (CopyFileAtomically(delivery.pdf, to, true)) {
        if (written) *written = to;
        return std::nullopt;
      }
    }
  } catch (const StorageError& e) {
    return e.full() ? "the folder " + folder.string() + " is full" : std::string(e.what());
  }
  return "the folder " + folder.string() + " has no free name for " + delivery.file_name;
}

std::optional<ArchiveAddress> ParseArchiveUrl(const std::string& url) {
  ArchiveAddress a;
  std::string rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    a.tls = true;
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // Trailing slashes go because DeliverToArchive appends a path that starts with one; "/docs/"
  // would otherwise lead to "/docs//api".
  a.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!a.path.empty() && a.path.back() == '/') a.path.pop_back();
  // A user name before '@' would become part of the host, which is sent in the Host header and
  // quoted in the error texts.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    a.port = authority.substr(colon + 1);
    a.host = authority.substr(0, colon);
  } else {
    a.host = authority;
    a.port = a.tls ? "443" : "80";
  }
  // Host and path are copied into the request's head, so blanks and line breaks would break its
  // lines. A '?' or '#' in the path would turn the endpoint appended behind it into a query or
  // fragment.
  if (a.host.empty() || a.port.empty() || a.port.size() > 5 ||
      a.port.find_first_not_of("0123456789") != std::string::npos ||
      a.path.find_first_of(" \r\n?#") != std::string::npos ||
      a.host.find_first_of(" \r\n/") != std::string::npos) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::string> DeliverToArchive(const ArchiveAddress& address, const std::string& token,
                                            const Delivery& delivery, const std::string& ca_file) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  std::ifstream in(delivery.pdf, std::ios::binary);
  if (!in) return "the PDF cannot be read";
  // The whole PDF is held in memory, because the request is sent as one string body.
  const std::string pdf((std::istreambuf_iterator<char>(in)), {});

  // The Content-Type header carries this value bare; in the body each use has two more dashes in
  // front, and the closing one two more behind.
  const std::string boundary = "----quillet" + NewDocumentId();
  std::string quoted_name;
  // A quote or line break would end the quoted file name or its header line early, so a"b.pdf is
  // sent as a_b.pdf.
  for (char c : delivery.file_name) quoted_name += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" +
          (delivery.title.empty() ? delivery.file_name.substr(0, delivery.file_name.size() - 4)
                                  : delivery.title) +
          "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"document\"; filename=\"" +
          quoted_name + "\"\r\nContent-Type: application/pdf\r\n\r\n";
  body += pdf;
  body += "\r\n--" + boundary + "--\r\n";

  const std::string where = "the archive at " + address.host + ":" + address.port;
  http::request<http::string_body> request(http::verb::post,
                                           address.path + "/api/documents/post_document/", 11);
  // The Host header names the port only when it is not the scheme's own: 443 is left out for https
  // but written for http.
  const bool default_port = address.port == (address.tls ? "443" : "80");
  request.set(http::field::host, default_port ? address.host : address.host + ":" + address.port);
  request.set(http::field::user_agent, "Quillet");
  request.set(http::field::accept, "application/json");
  request.set(http::field::authorization, "Token " + token);
  request.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  request.prepare_payload();

  // Sends the request over `stream` and reads the answer; a redirect is an answer like any other
  // (never followed, so the token reaches no other address).
  const auto exchange = [&](auto& stream, beast::tcp_stream& tcp) {
    tcp.expires_after(std::chrono::seconds(30));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer body above 1 MiB makes the read throw, and the delivery is then reported as failed
    // whatever the status was.
    parser.body_limit(1 << 20);
    tcp.expires_after(std::chrono::seconds(120));
    http::read(stream, buffer, parser);
    return parser.get().result_int();
  };

  unsigned status = 0;
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(address.host, address.port);
    if (!address.tls) {
      beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::seconds(30));
      stream.connect(endpoints);
      // A plain connection is its own TCP layer, so the same object is passed twice.
      status = exchange(stream, stream);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      namespace ssl = boost::asio::ssl;
      ssl::context context(ssl::context::tls_client);
      context.set_default_verify_paths();
      if (!ca_file.empty()) {
        beast::error_code ec;
        // The file's certificates are added to the system's default ones and do not replace them.
        // A file that fails to load ends the delivery before any connection is made.
        context.load_verify_file(ca_file, ec);
        if (ec) return "the CA file " + ca_file + " for " + where + " cannot be read";
      }
      // Without this an OpenSSL client completes the handshake whatever certificate the server
      // shows.
      context.set_verify_mode(ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream> stream(io, context);
      // The certificate must name the host (or the address) the URL names; OpenSSL checks it
      // within the chain's verification, so a mismatch reads like any other failure.
      std::string name = address.host;
      // An IPv6 address stands in brackets in a URL but not in a certificate: "[::1]" is checked
      // as "::1".
      if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
      beast::error_code not_ip;
      // Parsing serves as the test: an address is matched against the certificate's IP entries, a
      // name against its host names. Either must be set before the handshake, which does the
      // check.
      boost::asio::ip::make_address(name, not_ip);
      X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
      if (!not_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        // Accepts "*.example.org" but not a wildcard within a label, such as "a*.example.org".
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        // The host name for servers that hold several certificates (SNI).
        SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
      }
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      beast::get_lowest_layer(stream).connect(endpoints);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::client, ec);
      if (ec) {
        // The verify result holds the precise reason, such as an expired certificate, where the
        // handshake's error only says that verification failed; hence it is asked first.
        const long verify = SSL_get_verify_result(stream.native_handle());
        if (verify != X509_V_OK) {
          return where + " has a certificate that does not verify: " +
                 X509_verify_cert_error_string(verify);
        }
        if (ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
          return where + " has a certificate that does not verify";
        }
        return where + " cannot be reached over https: " + ec.message();
      }
      status = exchange(stream, beast::get_lowest_layer(stream));
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      stream.shutdown(ec);  // the answer is in: how the archive closes is no matter
    }
  } catch (const std::exception& e) {
    // Boost's texts name the socket's failure, never the request.
    return where + " cannot be reached: " + e.what();
  }
  if (status >= 200 && status < 300) return std::nullopt;
  if (status == 401 || status == 403)
    return where + " refused the token (HTTP " + std::to_string(status) + ")";
  if (status >= 300 && status < 400)
    return where + " answered with a redirect (HTTP " + std::to_string(status) +
           "), which is not followed: check ArchiveUrl";
  return where + " refused the document (HTTP " + std::to_string(status) + ")";
}

// Gives no, one or two destinations, the folder first. An ArchiveUrl that is empty or does not
// parse adds no archive.
std::vector<Destination> DestinationsFromSettings() {
  std::vector<Destination> list;
  const std::string folder = Setting("DeliverFolder");
  if (!folder.empty()) {
    std::string name = Setting("DeliverFolderName");
    // "/srv/scans" is shown as "scans". With a trailing slash the last path element is empty, so
    // the next line falls back to the whole path.
    if (name.empty()) name = fs::path(folder).lexically_normal().filename().string();
    if (name.empty()) name = folder;
    list.push_back({name, [folder](const Delivery& d) { return DeliverToFolder(folder, d); }});
  }
  const std::string url = Setting("ArchiveUrl");
  if (const auto address = ParseArchiveUrl(url)) {
    std::string name = Setting("ArchiveName");
    if (name.empty()) name = "archive";
    // The token is read at each delivery, so it is held in memory no longer than one takes.
    list.push_back(
        {name, [address = *address, ca_file = Setting("ArchiveCaFile")](const Delivery& d) {
           return DeliverToArchive(address, Setting("ArchiveToken"), d, ca_file);
         }});
  }
  return list;
}

}  // namespace quillet::documents
