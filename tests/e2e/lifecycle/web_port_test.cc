// The WebPort setting at start-up: how its text becomes the port, what the log says, and whether
// the service listens. Built twice: the rows that use the default port 8001 run in a binary whose
// tests each get a network namespace of their own, the others directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "tests/e2e/lifecycle/lifecycle_support.h"

namespace quillet::e2e::lifecycle {
namespace {

struct WebPortCase {
  const char* name;
  // The settings key at all; the WebPort value (nothing: no such value). In the texts, %P stands
  // for a free loopback port and %X for it in hexadecimal.
  bool key_exists;
  std::optional<std::string> web_port;
  bool occupy_port;  // another program listens on %P first
  // The web server line, and the port it then listens on (0: not checked).
  std::string expected_line;
  std::optional<std::string> listens_on;
  bool default_port;
};

const char kFailed[] = "Web server could not start - port already in use or invalid WebPort";

const WebPortCase kCases[] = {
    {"NoKeyAtAll", false, std::nullopt, false, "Web server started on port 8001", "8001", true},
    {"Missing", true, std::nullopt, false, "Web server started on port 8001", "8001", true},
    {"Empty", true, "", false, "Web server started on port 8001", "8001", true},
    {"Plain", true, "%P", false, "Web server started on port %P", "%P", false},
    {"Zero", true, "0", false, kFailed, std::nullopt, false},
    {"LeadingBlank", true, " %P", false, "Web server started on port  %P", "%P", false},
    {"PlusSign", true, "+%P", false, "Web server started on port +%P", "%P", false},
    {"DollarHexadecimal", true, "$%X", false, kFailed, std::nullopt, false},
    {"ZeroXHexadecimal", true, "0x%X", false, kFailed, std::nullopt, false},
    {"TooLarge", true, "65536", false, kFailed, std::nullopt, false},
    {"Negative", true, "-1", false, kFailed, std::nullopt, false},
    {"NotANumber", true, "abc", false, kFailed, std::nullopt, false},
    {"TrailingBlank", true, "%P ", false, kFailed, std::nullopt, false},
    {"PortInUse", true, "%P", true, kFailed, std::nullopt, false},
};

void PrintTo(const WebPortCase& c, std::ostream* os) { *os << c.name; }

class WebPortTest : public testing::TestWithParam<WebPortCase> {};

TEST_P(WebPortTest, StartsTheWebServerAsTheTextSays) {
  const WebPortCase& c = GetParam();
  Machine m;
  std::optional<LoopbackListener> other;
  std::uint16_t port = 0;
  if (c.occupy_port) {
    other.emplace();
    port = other->port();
  } else {
    port = FreeLoopbackPort();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", port);
  auto fill = [&](const std::string& text) {
    return ReplaceAll(ReplaceAll(text, "%P", std::to_string(port)), "%X", hex);
  };

  std::string gate = "Please enter the Server description!!";
  if (c.key_exists) gate = PrepareScannerAndDescription(m);
  if (c.web_port) m.SetSetting("WebPort", fill(*c.web_port));
  m.InstallService();
  m.StartService();

  const auto messages = m.ActivityLogMessages();
  const WebServerOutcome outcome = FindWebServerOutcome(messages);
  EXPECT_EQ(outcome.web_line, fill(c.expected_line));
  // The running gate follows whatever became of the web server.
  EXPECT_EQ(outcome.gate_line, gate);
  EXPECT_EQ(m.QueryState(), 4);
  if (c.listens_on) {
    EXPECT_TRUE(PortListening(static_cast<std::uint16_t>(std::stoi(fill(*c.listens_on)))));
  }
  if (!c.key_exists) {
    EXPECT_EQ(messages.at(2), "Looking for: []");
  }
  m.StopService();
  EXPECT_EQ(m.QueryState(), 1);
}

std::vector<WebPortCase> SelectedCases() {
  std::vector<WebPortCase> selected;
  for (const auto& c : kCases) {
    if (c.default_port == (QUILLET_DEFAULT_PORT_CASES != 0)) selected.push_back(c);
  }
  return selected;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebPortTest, testing::ValuesIn(SelectedCases()),
                         [](const testing::TestParamInfo<WebPortCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillet::e2e::lifecycle
