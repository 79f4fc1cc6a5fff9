// The DNS-SD announcement of the eSCL endpoint (_uscan._tcp, and _uscans._tcp over TLS) through
// the Avahi daemon, so that the operating systems' scan apps find the service by themselves. Best
// effort: without a daemon the service runs as before. The record is published on every
// interface and both address families, and again whenever the daemon comes back after a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::escl {

// DNS-SD's limits: an instance name's label, and one TXT string with its key.
inline constexpr std::size_t kMaxInstanceNameBytes = 63;
inline constexpr std::size_t kMaxTxtStringBytes = 255;

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a character boundary;
// bytes that are not UTF-8 are left out, so the result is always valid UTF-8.
std::string Utf8Prefix(std::string_view text, std::size_t max_bytes);

struct AnnouncedService {
  std::string name;  // the instance name shown to users
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;  // not 0: also announced as _uscans._tcp on this port
  std::string description;     // the Description setting
  std::string product;         // the scanner's product name
  std::string uuid;
  std::string icon_path;  // where the service serves its icon, e.g. "/eSCL/icon-128.png"
  bool adf = false;       // the scanner has a document feeder
  bool duplex = false;    // which scans both sides
};

// The TXT records eSCL clients read; `admin_url` is the scan page, `host_url` the service's
// "http://host:port" (the icon's URL is made from it). Each is cut to DNS-SD's limit on a
// character boundary.
std::vector<std::string> TxtRecords(const AnnouncedService& service, const std::string& admin_url,
                                    const std::string& host_url);

// What the event log is told as the announcement comes and goes: nothing while all is well, one
// line when it is lost (or cannot be made at first), one when it is published again. Pure, so
// the rules are tested without a daemon.
struct StatusLine {
  std::string text;
  bool warning = true;  // else information

  bool operator==(const StatusLine&) const = default;
};

class AnnouncementStatus {
 public:
  // The daemon cannot be reached (at start, or it went away); the client waits for it.
  std::optional<StatusLine> DaemonMissing();
  // The record is on the network.
  std::optional<StatusLine> Established();
  // The instance name is not the one asked for: cut to the limit, or renamed after a clash.
  std::optional<StatusLine> NameChanged(std::string_view wanted, std::string_view published);

 private:
  bool established_ = false;
  bool missing_reported_ = false;
  bool name_reported_ = false;
};

class Announcement {
 public:
  // `report` gets the lines for the event log, on Avahi's thread; unset: they are dropped.
  explicit Announcement(std::function<void(const StatusLine&)> report = {});
  ~Announcement();  // withdraws the announcement
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Publishes the service, now or as soon as the daemon runs; false with the reason when Avahi's
  // client cannot be made at all (no system bus, say). A name already taken on the network is
  // replaced by an alternative of Avahi's.
  bool Start(const AnnouncedService& service, std::string& error);
  void Stop();

 private:
  struct State;
  std::function<void(const StatusLine&)> report_;
  std::unique_ptr<State> state_;
};

}  // namespace quillet::escl
