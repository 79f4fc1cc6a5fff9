// Slow clients for bench/http_bench: COUNT connections to 127.0.0.1:PORT, each sending half a
// request and then nothing, spread over client addresses 127.0.1.x (at most PER_ADDRESS each).
// Prints "ready N" once N are connected, holds them until its standard input ends, then prints
// "open M": how many the server had kept open all along. With "idle", the connections send
// nothing at all.
//
//   http_slow_clients PORT COUNT [PER_ADDRESS] [idle]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kHalfRequest = "GET /cmd?GETPAR HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

bool idle = false;

int Connect(std::uint16_t port, int client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const std::string source = "127.0.1." + std::to_string(1 + client);
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      (!idle && ::send(fd, kHalfRequest.data(), kHalfRequest.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(kHalfRequest.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool StillOpen(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: http_slow_clients PORT COUNT [PER_ADDRESS] [idle]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const int per_address = argc > 3 ? std::atoi(argv[3]) : 50;
  idle = argc > 4 && std::string_view(argv[4]) == "idle";
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port, i / per_address);
    if (fd >= 0) fds.push_back(fd);
  }
  std::cout << "ready " << fds.size() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  int open = 0;
  for (int fd : fds) open += StillOpen(fd);
  std::cout << "open " << open << std::endl;
  for (int fd : fds) ::close(fd);
  return 0;
}
