// The AllowedClients setting against the installed service: clients outside the list get a plain
// 403 for the page, the commands and eSCL, logged once per address a minute; a list that does not
// read stops the start-up; no list serves everyone as before. Loopback stands for the network:
// 127.0.0.1 and 127.0.0.2 are two clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {

constexpr char kVirtualProduct[] = "Quillet Virtual Scanner";
constexpr char kForbiddenBody[] = "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>";

class AllowedClients : public ::testing::Test {
 protected:
  void Start(const std::string* allowed) {
    if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
    port_ = m_.PrepareScanService();
    m_.AddVirtualScanner("a");
    m_.SetSetting("Scanner", kVirtualProduct);
    if (allowed) m_.SetSetting("AllowedClients", *allowed);
    m_.InstallService();
    m_.StartService();
    ASSERT_TRUE(m_.WaitForLogMessage("Server started")) << m_.LogsText();
  }

  HttpReply From(const std::string& source, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    const auto reply = HttpRequestBetween(source, "127.0.0.1", port_, method, target, body);
    EXPECT_TRUE(reply.has_value()) << source << " " << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  long Count(const std::string& message) {
    const auto messages = m_.ActivityLogMessages();
    return std::count(messages.begin(), messages.end(), message);
  }

  Machine m_;
  std::uint16_t port_ = 0;
};

struct Door {
  const char* method;
  const char* target;
  const char* body;
};
const Door kDoors[] = {
    {"GET", "/", ""},
    {"HEAD", "/index.html", ""},
    {"GET", "/cmd?GETPAR", ""},
    {"GET", "/cmd?STARTSCAN;300;0|0|8.5|11;COLOR", ""},
    {"GET", "/eSCL/ScannerCapabilities", ""},
    {"GET", "/eSCL/ScannerStatus", ""},
    {"POST", "/eSCL/ScanJobs", "<scan:ScanSettings/>"},
    {"OPTIONS", "/", ""},
};

TEST_F(AllowedClients, AClientOutsideGetsA403AtEveryDoorAndOneLogLine) {
  const std::string allowed = "127.0.0.1, 192.168.0.0/16; fd00::/8";
  Start(&allowed);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(Count("Allowed clients: 127.0.0.1, 192.168.0.0/16, fd00::/8"), 1) << m_.LogsText();

  for (const Door& door : kDoors) {
    const HttpReply r = From("127.0.0.2", door.method, door.target, door.body);
    EXPECT_EQ(r.status, 403) << door.method << " " << door.target << "\n" << r.headers;
    EXPECT_EQ(r.body, std::string(door.method) == "HEAD" ? "" : kForbiddenBody) << door.target;
  }
  EXPECT_EQ(Count("Refused 127.0.0.2: not an allowed client"), 1) << m_.LogsText();
  // Nothing reached the session: no scan was started, no command logged for the outsider.
  for (const std::string& message : m_.ActivityLogMessages()) {
    EXPECT_EQ(message.find("127.0.0.2", 0) != std::string::npos &&
                  message != "Refused 127.0.0.2: not an allowed client",
              false)
        << message;
  }

  // A client on the list is served as always, by the page, the commands and eSCL.
  EXPECT_EQ(From("127.0.0.1", "GET", "/").status, 200);
  const HttpReply params = From("127.0.0.1", "GET", "/cmd?GETPAR");
  EXPECT_EQ(params.status, 200);
  EXPECT_EQ(JsonMember(params.body, "res"), "1");
  EXPECT_EQ(From("127.0.0.1", "GET", "/eSCL/ScannerCapabilities").status, 200);
  EXPECT_EQ(Count("Refused 127.0.0.1: not an allowed client"), 0);

  // Another outsider has a line of its own.
  EXPECT_EQ(From("127.0.0.3", "GET", "/").status, 403);
  EXPECT_TRUE(m_.WaitForLogMessage("Refused 127.0.0.3: not an allowed client"));
}

class EveryoneServed : public AllowedClients, public ::testing::WithParamInterface<bool> {};

// Absent or blank, the setting changes nothing: every client is served and nothing is logged.
TEST_P(EveryoneServed, WithoutAList) {
  const std::string blank = " ";
  Start(GetParam() ? &blank : nullptr);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_EQ(From("127.0.0.2", "GET", "/").status, 200);
  EXPECT_EQ(JsonMember(From("127.0.0.2", "GET", "/cmd?GETPAR").body, "res"), "1");
  for (const std::string& message : m_.ActivityLogMessages()) {
    EXPECT_EQ(message.rfind("Allowed clients", 0), std::string::npos) << message;
    EXPECT_EQ(message.rfind("Refused", 0), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(AbsentOrBlank, EveryoneServed, ::testing::Bool());

// A list that does not read must not leave the service open to everyone: the start-up stops,
// and the event log says which entry is wrong.
TEST(AllowedClientsStartUp, AListThatDoesNotReadStopsTheStartUp) {
  struct Case {
    const char* list;
    const char* entry;
  };
  for (const Case& c :
       {Case{"127.0.0.1, printer.local", "\"printer.local\""},
        Case{"10.0.0.0/33", "\"10.0.0.0/33\""}, Case{"192.168.1.7/16", "\"192.168.1.7/16\""}}) {
    SCOPED_TRACE(c.list);
    Machine m;
    const std::uint16_t port = FreeLoopbackPort();
    m.SetSetting("Description", "Front desk");
    m.SetSetting("WebPort", std::to_string(port));
    m.SetSetting("AllowedClients", c.list);
    m.InstallService();
    ASSERT_EQ(m.Sc({"start", "QuilletServer"}).exit_code, 0);
    ASSERT_TRUE(m.WaitForState(1)) << m.LogsText();
    bool found = false;
    for (const auto& e : m.EventLogEntries()) {
      if (e.source == "QuilletServer" && e.type == "Error" &&
          e.text.find("AllowedClients") != std::string::npos &&
          e.text.find(c.entry) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << testing::PrintToString(m.EventLogLines());
    for (const auto& message : m.ActivityLogMessages()) {
      EXPECT_EQ(message.rfind("Web server", 0), std::string::npos) << message;
    }
    EXPECT_FALSE(PortListening(port));
  }
}

}  // namespace
}  // namespace quillet::e2e
