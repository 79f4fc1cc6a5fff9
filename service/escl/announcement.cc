#include "service/escl/announcement.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace quillet::escl {

namespace {

constexpr char kServiceType[] = "_uscan._tcp";
constexpr char kSecureServiceType[] = "_uscans._tcp";

// A TXT value is at most 255 bytes with its key; the instance name at most 63.
std::string Cut(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

std::vector<std::string> TxtRecords(const AnnouncedService& s, const std::string& admin_url) {
  const std::string ty = s.description + " (" + s.product + ")";
  return {"txtvers=1",
          "vers=2.0",
          "rs=eSCL",
          Cut("ty=" + ty, 255),
          "uuid=" + s.uuid,
          "pdl=image/jpeg,application/pdf",
          "cs=color,grayscale",
          "is=platen",
          "duplex=F",
          Cut("adminurl=" + admin_url, 255),
          Cut("note=" + s.description, 255)};
}

// Everything here runs on Avahi's poll thread once it is started (the callbacks), or with that
// thread stopped or locked (Start, Stop).
struct Announcement::State {
  AnnouncedService service;
  std::string name;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  ~State() {
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    // Freeing the client frees its entry groups, which withdraws the records.
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }

  void Publish(AvahiClient* c) {
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &State::GroupCallback, this);
      if (group == nullptr) return;
    }
    avahi_entry_group_reset(group);
    const char* host = avahi_client_get_host_name_fqdn(c);
    const std::string host_name = host != nullptr ? host : "localhost";
    int rc = Add(kServiceType, service.port,
                 "http://" + host_name + ":" + std::to_string(service.port) + "/");
    if (rc >= 0 && service.tls_port != 0) {
      rc = Add(kSecureServiceType, service.tls_port,
               "https://" + host_name + ":" + std::to_string(service.tls_port) + "/");
    }
    if (rc == AVAHI_ERR_COLLISION) return Rename(c);
    if (rc >= 0) avahi_entry_group_commit(group);
  }

  // One service type of the instance, with its TXT records; Avahi's result.
  int Add(const char* type, std::uint16_t port, const std::string& admin) {
    // Each add puts its record in front, so they are added last first.
    AvahiStringList* txt = nullptr;
    const std::vector<std::string> records = TxtRecords(service, admin);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      txt = avahi_string_list_add(txt, it->c_str());
    }
    const int rc = avahi_entry_group_add_service_strlst(
        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name.c_str(),
        type, nullptr, nullptr, port, txt);
    avahi_string_list_free(txt);
    return rc;
  }

  void Rename(AvahiClient* c) {
    char* other = avahi_alternative_service_name(name.c_str());
    name = other;
    avahi_free(other);
    Publish(c);
  }

  static void ClientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (state == AVAHI_CLIENT_S_RUNNING) {
      self->Publish(c);
    } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // The host name changes: the records are published again once it is settled.
      if (self->group != nullptr) avahi_entry_group_reset(self->group);
    }
  }

  static void GroupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) self->Rename(avahi_entry_group_get_client(g));
  }
};

Announcement::Announcement() = default;

Announcement::~Announcement() { Stop(); }

bool Announcement::Start(const AnnouncedService& service, std::string& error) {
  Stop();
  auto state = std::make_unique<State>();
  state->service = service;
  state->name = Cut(service.name.empty() ? std::string("Quillet") : service.name, 63);
  state->poll = avahi_threaded_poll_new();
  if (state->poll == nullptr) {
    error = "Avahi's event loop could not be created";
    return false;
  }
  int rc = 0;
  state->client =
      avahi_client_new(avahi_threaded_poll_get(state->poll), static_cast<AvahiClientFlags>(0),
                       &State::ClientCallback, state.get(), &rc);
  if (state->client == nullptr) {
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
