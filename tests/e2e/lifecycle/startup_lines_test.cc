// The start-up sequence as the activity log shows it, and the lines a stop adds: how the TWAIN
// situation, the Scanner setting and the Description decide the start-up lines and the gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/lifecycle/lifecycle_support.h"

namespace quillet::e2e::lifecycle {
namespace {

// Starts the service on a simulated machine, then compares its activity log with the lines
// expected for that machine's TWAIN sources and settings. The table rows drive one parameterised
// test, which prepares the machine, starts the service, checks the whole log, stops the service
// and checks the log again. The separate tests cover what a row cannot express: which of two
// equally named sources wins, the reason kept in the event log, and the log after a restart.
// Sources and settings are in place before the service starts, since the start-up lines depend on
// them.
struct StartupCase {
  const char* name;
  bool twain_manager;                // quillet-twain install
  // A position here is the number in "Found source N"; names may repeat.
  std::vector<std::string> sources;  // virtual scanners, by product name, in enumeration order
  std::string scanner;
  // Only an empty text holds the gate back; blanks count as a description.
  std::string description;
  // The whole log after start-up (%P: the web port) and the lines the stop adds.
  std::vector<std::string> startup;
  // Only the added lines, compared as written: %P is not replaced here.
  std::vector<std::string> at_stop;
};

const char kWeb[] = "Web server started on port %P";
const char kVirtual[] = "Quillet Virtual Scanner";

// The line before the web line gives the scanner choice, the line after it the gate. A stop
// repeats a closed gate's line, or logs "Server stopped" if the gate had opened.
const StartupCase kCases[] = {
    {"TwainNotInstalled",
     false,
     {},
     "Desk scanner",
     "Front desk",
     {"TWAIN is not installed!", "No TWAIN source!", "Looking for: [Desk scanner]",
      "Select a scanner!!", kWeb, "Select a scanner!!"},
     {"Select a scanner!!"}},
    {"NoSource",
     true,
     {},
     "Desk scanner",
     "Front desk",
     {"No TWAIN source!", "Looking for: [Desk scanner]", "Select a scanner!!", kWeb,
      "Select a scanner!!"},
     {"Select a scanner!!"}},
    {"ScannerSelected",
     true,
     {kVirtual},
     kVirtual,
     "Front desk",
     {"Looking for: [Quillet Virtual Scanner]", "Found source 0: [Quillet Virtual Scanner]",
      kVirtual, kWeb, "Server started"},
     {"Server stopped"}},
    {"ScannerDiffersInLetterCase",
     true,
     {kVirtual},
     "quillet virtual scanner",
     "Front desk",
     {"Looking for: [quillet virtual scanner]", "Found source 0: [Quillet Virtual Scanner]",
      "Select a scanner!!", kWeb, "Select a scanner!!"},
     {"Select a scanner!!"}},
    {"EmptyDescription",
     true,
     {kVirtual},
     kVirtual,
     "",
     {"Looking for: [Quillet Virtual Scanner]", "Found source 0: [Quillet Virtual Scanner]",
      kVirtual, kWeb, "Please enter the Server description!!"},
     {"Please enter the Server description!!"}},
    {"DescriptionOfBlanks",
     true,
     {kVirtual},
     kVirtual,
     "   ",
     {"Looking for: [Quillet Virtual Scanner]", "Found source 0: [Quillet Virtual Scanner]",
      kVirtual, kWeb, "Server started"},
     {"Server stopped"}},
    {"TwoSourcesOfOneName",
     true,
     {"Twin", "Twin"},
     "Twin",
     "Front desk",
     {"Looking for: [Twin]", "Found source 0: [Twin]", "Found source 1: [Twin]", "Twin", kWeb,
      "Server started"},
     {"Server stopped"}},
};

// GoogleTest finds this overload by argument type and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupLinesTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupLinesTest, LogsTheStartUpAndTheStopInOrder) {
  const StartupCase& c = GetParam();
  // Only a row with neither manager nor sources can run without TWAIN.
  if ((c.twain_manager || !c.sources.empty()) && !Machine::TwainAvailable()) {
    GTEST_SKIP() << "this installation has no TWAIN";
  }
  Machine m;
  if (c.twain_manager) m.InstallTwain();
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    // The ids differ (source0, source1) even when the product names are equal, so "Twin" can be
    // added twice.
    m.AddVirtualScanner("source" + std::to_string(i), {"product_name=" + c.sources[i]});
  }
  const std::uint16_t port = FreeLoopbackPort();
  m.SetSetting("Scanner", c.scanner);
  m.SetSetting("Description", c.description);
  m.SetSetting("WebPort", std::to_string(port));
  m.InstallService();
  m.StartService();

  std::vector<std::string> expected;
  for (const auto& line : c.startup) {
    expected.push_back(ReplaceAll(line, "%P", std::to_string(port)));
  }
  // Compares the whole log, so an extra, missing or reordered line fails too.
  EXPECT_EQ(m.ActivityLogMessages(), expected);
  // Holds for the closed-gate rows as well: the web server listens whatever the gate says.
  EXPECT_TRUE(PortListening(port));

  m.StopService();
  // The log is cumulative: ScannerSelected has five lines after the start and six after the stop.
  expected.insert(expected.end(), c.at_stop.begin(), c.at_stop.end());
  EXPECT_EQ(m.ActivityLogMessages(), expected);
  EXPECT_FALSE(PortListening(port));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupLinesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                           // GoogleTest needs these names unique and made of letters, digits or
                           // underscores.
                           return std::string(info.param.name);
                         });

// The log shows the same "Twin" for either source, so the widths 5 and 7 tell which one was
// opened.
TEST(StartupTest, OfTwoSourcesOfOneNameTheLaterIsSelected) {
  if (!Machine::TwainAvailable()) GTEST_SKIP() << "this installation has no TWAIN";
  Machine m;
  m.InstallTwain();
  m.AddVirtualScanner("source0", {"product_name=Twin", "physical_width=5"});
  m.AddVirtualScanner("source1", {"product_name=Twin", "physical_width=7"});
  const std::uint16_t port = FreeLoopbackPort();
  m.SetSetting("Scanner", "Twin");
  m.SetSetting("Description", "Front desk");
  m.SetSetting("WebPort", std::to_string(port));
  m.InstallService();
  m.StartService();
  const auto reply = HttpGet(port, "/cmd?GETPAR");
  // Ends the test here, as the next line dereferences the reply.
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"width\":\"7\""), std::string::npos) << reply->body;
  m.StopService();
}

// The fixed start-up lines say what failed; the event log says why, for the administrator.
TEST(StartupTest, FixedFailureLinesLeaveTheirReasonInTheEventLog) {
  struct Case {
    const char* name;
    const char* web_port;  // %P: a port another program listens on
    const char* line;
    std::vector<std::string> reason_parts;
  } cases[] = {
      {"TwainNotInstalled",
       "",
       "TWAIN is not installed!",
       {"TWAIN is not installed: ", "twain_32.so"}},
      {"PortInUse",
       "%P",
       "Web server could not start - port already in use or invalid WebPort",
       {"Web server could not start on port %P: ", ":%P: ", "in use"}},
      {"NotANumber",
       "abc",
       "Web server could not start - port already in use or invalid WebPort",
       {"Web server could not start on port abc: ", "\"abc\" is not a decimal port number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Keeps its port occupied until the iteration ends, so it is still taken when the service
    // starts.
    LoopbackListener other;
    const std::string port = std::to_string(other.port());
    // An empty text means a free port, "%P" the occupied one, and "abc" passes through unchanged.
    m.SetSetting("WebPort", *c.web_port != 0 ? ReplaceAll(c.web_port, "%P", port)
                                             : std::to_string(FreeLoopbackPort()));
    m.InstallService();
    m.StartService();
    const auto messages = m.ActivityLogMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end());
    bool found = false;
    for (const auto& e : m.EventLogEntries()) {
      // One entry must satisfy everything: parts spread over several entries do not count.
      bool all = e.type == "Warning" && e.source == "QuilletServer";
      for (const auto& part : c.reason_parts) {
        all = all && e.text.find(ReplaceAll(part, "%P", port)) != std::string::npos;
      }
      found |= all;
    }
    EXPECT_TRUE(found) << testing::PrintToString(m.EventLogLines());
    m.StopService();
  }
}

TEST(StartupTest, ARestartBeginsANewLog) {
  Machine m;
  // Chosen once for both runs, so their web server lines can match.
  m.SetSetting("WebPort", std::to_string(FreeLoopbackPort()));
  m.InstallService();
  m.StartService();
  m.StopService();
  const auto first_run = m.ActivityLogMessages();
  m.StartService();
  // Dropping the last line of the first run, the one its stop added, leaves the start-up lines
  // alone.
  EXPECT_EQ(m.ActivityLogMessages(),
            std::vector<std::string>(first_run.begin(), first_run.end() - 1));
  m.StopService();
}

}  // namespace
}  // namespace quillet::e2e::lifecycle
