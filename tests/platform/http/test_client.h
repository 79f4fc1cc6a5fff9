// A blunt HTTP client for wire tests: plain sockets, so that it can send exactly the bytes a test
// wants (garbage, one byte at a time, half a request) and read exactly what the server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet_test {

struct WireAnswer {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  bool complete = false;  // a status line and a blank line arrived

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline WireAnswer ParseAnswer(std::string raw) {
  WireAnswer a;
  a.raw = std::move(raw);
  const std::size_t end = a.raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.complete = true;
  a.body = a.raw.substr(end + 4);
  std::string_view head(a.raw.data(), end);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  const std::size_t sp1 = status_line.find(' ');
  if (sp1 != std::string_view::npos) {
    a.status = std::stoi(std::string(status_line.substr(sp1 + 1, 3)));
    if (status_line.size() > sp1 + 5) a.reason = std::string(status_line.substr(sp1 + 5));
  }
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers[name] = std::string(value);
  }
  return a;
}

class TestClient {
 public:
  // Connects to 127.0.0.1:port, from `source` when given (any 127.x.y.z address works on
  // loopback, so a test can stand for several machines). Every read gives up after `timeout_s` so a
  // test never hangs.
  explicit TestClient(std::uint16_t port, int timeout_s = 60, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False when the server has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to n bytes; 0 at the end of the stream, -1 on a reset or time-out.
  ssize_t ReadSome(char* buf, std::size_t n) { return ::recv(fd_, buf, n, 0); }

  // True while the server keeps the connection: nothing arrived and it is neither closed nor reset.
  bool StillOpen() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Everything until the server closes the connection (or a reset or the time-out).
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline WireAnswer Exchange(std::uint16_t port, std::string_view request) {
  TestClient client(port);
  if (!client.connected()) return {};
  client.Send(request);
  return ParseAnswer(client.ReadAll());
}

inline WireAnswer Get(std::uint16_t port, const std::string& target,
                      const std::string& method = "GET") {
  return Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace quillet_test
