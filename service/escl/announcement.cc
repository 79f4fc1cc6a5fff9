#include "service/escl/announcement.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <utility>

namespace quillet::escl {

namespace {

constexpr char kServiceType[] = "_uscan._tcp";
constexpr char kSecureServiceType[] = "_uscans._tcp";
constexpr char kDefaultName[] = "Quillet";

// The length of the UTF-8 character starting at `text[i]` (shortest form, no surrogates, at
// most U+10FFFF); 0 when none starts there.
std::size_t CharacterLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char min = 0x80, max = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) min = 0xA0;
    if (lead == 0xED) max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) min = 0x90;
    if (lead == 0xF4) max = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < min || byte(i + 1) > max) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string Utf8Prefix(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = CharacterLength(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (out.size() + n > max_bytes) break;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> TxtRecords(const AnnouncedService& s, const std::string& admin_url,
                                    const std::string& host_url) {
  const std::string ty = s.description + " (" + s.product + ")";
  std::vector<std::string> records{"txtvers=1",
                                   "vers=2.0",
                                   "rs=eSCL",
                                   "ty=" + ty,
                                   "uuid=" + s.uuid,
                                   "pdl=image/jpeg,application/pdf",
                                   "cs=color,grayscale",
                                   s.adf ? "is=platen,adf" : "is=platen",
                                   s.adf && s.duplex ? "duplex=T" : "duplex=F",
                                   "adminurl=" + admin_url,
                                   "note=" + s.description};
  if (!s.icon_path.empty()) records.push_back("representation=" + host_url + s.icon_path);
  for (std::string& r : records) r = Utf8Prefix(r, kMaxTxtStringBytes);
  return records;
}

std::optional<StatusLine> AnnouncementStatus::DaemonMissing() {
  const bool was = established_;
  established_ = false;
  if (was) {
    missing_reported_ = true;
    return StatusLine{
        "The announcement for driverless scanning (_uscan._tcp) is gone: the Avahi daemon went "
        "away. It is published again as soon as the daemon is back."};
  }
  if (missing_reported_) return std::nullopt;
  missing_reported_ = true;
  return StatusLine{
      "The service could not announce itself for driverless scanning (_uscan._tcp through "
      "Avahi) yet: the Avahi daemon is not running. It is announced as soon as the daemon runs; "
      "until then scan apps find it only by its address."};
}

std::optional<StatusLine> AnnouncementStatus::Established() {
  if (established_) return std::nullopt;
  established_ = true;
  if (!missing_reported_) return std::nullopt;
  missing_reported_ = false;
  return StatusLine{"The announcement for driverless scanning (_uscan._tcp) is published again.",
                    false};
}

std::optional<StatusLine> AnnouncementStatus::NameChanged(std::string_view wanted,
                                                          std::string_view published) {
  if (name_reported_ || wanted == published) return std::nullopt;
  name_reported_ = true;
  return StatusLine{"The service is announced for driverless scanning (_uscan._tcp) as \"" +
                    std::string(published) + "\" instead of \"" + std::string(wanted) +
                    "\": DNS-SD takes at most 63 bytes, or the name is already taken on the "
                    "network."};
}

// Everything here runs on Avahi's poll thread once it is started (the callbacks), or with that
// thread stopped (Start, the destructor).
struct Announcement::State {
  AnnouncedService service;
  std::string wanted;  // the name as the settings give it
  std::string name;    // the name published
  std::function<void(const StatusLine&)> report;
  AnnouncementStatus status;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;  // owned by `client`

  ~State() {
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    // Freeing the client frees its entry groups, which withdraws the records.
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }

  void Report(const std::optional<StatusLine>& line) {
    if (line && report) report(*line);
  }

  // A client that waits for the daemon when there is none, rather than failing.
  bool NewClient(int& error) {
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &State::ClientCallback, this, &error);
    return client != nullptr;
  }

  void Publish(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &State::GroupCallback, this);
      if (group == nullptr) return;
    }
    avahi_entry_group_reset(group);
    const char* fqdn = avahi_client_get_host_name_fqdn(c);
    const std::string host = fqdn != nullptr ? fqdn : "localhost";
    int rc = Add(kServiceType, service.port, "http://" + host + ":" + std::to_string(service.port));
    if (rc >= 0 && service.tls_port != 0) {
      rc = Add(kSecureServiceType, service.tls_port,
               "https://" + host + ":" + std::to_string(service.tls_port));
    }
    if (rc == AVAHI_ERR_COLLISION) return Rename(c);
    if (rc >= 0) avahi_entry_group_commit(group);
  }

  // One service type of the instance, with its TXT records (`host_url`: "scheme://host:port");
  // Avahi's result.
  int Add(const char* type, std::uint16_t port, const std::string& host_url) {
    // Each add puts its record in front, so they are added last first.
    AvahiStringList* txt = nullptr;
    const std::vector<std::string> records = TxtRecords(service, host_url + "/", host_url);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      txt = avahi_string_list_add(txt, it->c_str());
    }
    // Every interface, IPv4 and IPv6 alike.
    const int rc = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name.c_str(),
        type, nullptr, nullptr, port, txt);
    avahi_string_list_free(txt);
    return rc;
  }

  void Rename(AvahiClient* c) {
    char* other = avahi_alternative_service_name(name.c_str());
    // Avahi's alternative adds " #2" and the like, which may pass the limit again.
    name = Utf8Prefix(other != nullptr ? other : kDefaultName, kMaxInstanceNameBytes);
    avahi_free(other);
    Report(status.NameChanged(wanted, name));
    Publish(c);
  }

  static void ClientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->Publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes: the records are published again once it is settled.
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        // No daemon yet (the client waits for it).
        self->Report(self->status.DaemonMissing());
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away (a restart, say): its records went with it. A new client
          // waits for it to come back and publishes them again.
          self->Report(self->status.DaemonMissing());
          avahi_client_free(c);
          self->client = nullptr;
          self->group = nullptr;
          int error = 0;
          self->NewClient(error);
        }
        break;
    }
  }

  static void GroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) self->Report(self->status.Established());
    if (state == AVAHI_ENTRY_GROUP_COLLISION) self->Rename(avahi_entry_group_get_client(g));
  }
};

Announcement::Announcement(std::function<void(const StatusLine&)> report)
    : report_(std::move(report)) {}

Announcement::~Announcement() { Stop(); }

bool Announcement::Start(const AnnouncedService& service, std::string& error) {
  Stop();
  auto state = std::make_unique<State>();
  state->service = service;
  state->report = report_;
  state->wanted = service.name.empty() ? std::string(kDefaultName) : service.name;
  state->name = Utf8Prefix(state->wanted, kMaxInstanceNameBytes);
  if (state->name.empty()) state->name = kDefaultName;
  state->Report(state->status.NameChanged(state->wanted, state->name));
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr) {
    error = "Avahi's event loop could not be created";
    return false;
  }
  int rc = 0;
  if (!state->NewClient(rc)) {
    error = avahi_strerror(rc);
    return false;
  }
  if (avahi_threaded_poll_start(state->poll) < 0) {
    error = "Avahi's event loop could not be started";
    return false;
  }
  state_ = std::move(state);
  return true;
}

void Announcement::Stop() { state_.reset(); }

}  // namespace quillet::escl
