// The DNS-SD announcement of the eSCL endpoint (_uscan._tcp, and _uscans._tcp over TLS) through the
// Avahi daemon, so that the operating systems' scan apps find the service by themselves. Best
// effort: without a daemon the service runs as before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillet::escl {

struct AnnouncedService {
  std::string name;  // the instance name shown to users
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;  // not 0: also announced as _uscans._tcp on this port
  std::string description;     // the Description setting
  std::string product;         // the scanner's product name
  std::string uuid;
};

// The TXT records eSCL clients read; `admin_url` is the scan page.
std::vector<std::string> TxtRecords(const AnnouncedService& service, const std::string& admin_url);

class Announcement {
 public:
  Announcement();
  ~Announcement();  // withdraws the announcement
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Publishes the service; false with the reason when the daemon cannot be reached. A name
  // already taken on the network is replaced by an alternative of Avahi's.
  bool Start(const AnnouncedService& service, std::string& error);
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillet::escl
