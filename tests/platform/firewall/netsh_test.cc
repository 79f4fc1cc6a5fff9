// netsh as the control panel drives it: delete the three names, then add the web rule.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/firewall/firewall.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_root.h"

namespace {

using quillet::testing::RunProcess;

quillet::testing::ProcessResult Netsh(const std::string& params) {
  // One parameter string, quotes included, as the panel hands it to the shell.
  return RunProcess({NETSH_TOOL, params});
}

TEST(NetshTest, PanelSequenceLeavesOneWebRule) {
  quillet::testing::TempRoot root;
  for (const char* port : {"8080", "8081"}) {
    Netsh("advfirewall firewall delete rule name=\"QuilletServer TCP\"");
    Netsh("advfirewall firewall delete rule name=\"QuilletServer UDP\"");
    Netsh("advfirewall firewall delete rule name=\"QuilletServer Web\"");
    const auto r =
        Netsh(std::string("advfirewall firewall add rule name=\"QuilletServer Web\" dir=in "
                          "action=allow protocol=TCP localport=") +
              port);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "Ok.\n\n");
  }
  const auto rules = platform::firewall::LoadRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0],
            (platform::firewall::Rule{"QuilletServer Web", "in", "allow", "TCP", "8081", true}));

  auto r = Netsh("advfirewall firewall delete rule name=\"QuilletServer Web\"");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nDeleted 1 rule(s).\nOk.\n\n");
  r = Netsh("advfirewall firewall delete rule name=\"QuilletServer Web\"");
  EXPECT_EQ(r.exit_code, 1);  // deleting a rule that is not there is harmless
  EXPECT_EQ(r.out, "No rules match the specified criteria.\n");
}

TEST(NetshTest, BadRulesAreRefused) {
  quillet::testing::TempRoot root;
  for (const char* params :
       {"advfirewall firewall add rule name=X dir=sideways action=allow",
        "advfirewall firewall add rule dir=in action=allow",
        "advfirewall firewall add rule name=X dir=in action=allow localport=80;rm",
        "advfirewall firewall frobnicate rule name=X", "advfirewall"}) {
    EXPECT_EQ(Netsh(params).exit_code, 1) << params;
  }
  EXPECT_TRUE(platform::firewall::LoadRules().empty());
}

// What Windows' tool refuses is refused with its error, and leaves no rule: a name with a line
// break or a tab (it would forge a second rule, or a field, in the rules kept) and local ports
// that are no port list. Accepted port lists are kept, and handed on, in plain decimal.
TEST(NetshTest, NamesAndPortsAreCheckedAsWindowsChecksThem) {
  quillet::testing::TempRoot root;
  struct Case {
    std::vector<std::string> args;  // after "advfirewall firewall"
    std::string out;
  };
  const std::string usage_error = "A specified value is not valid.\n";
  const std::string port_error = "A specified port value is not valid.\n";
  const Case refused[] = {
      {{"add", "rule", "name=Web\nQuilletServer TCP", "dir=in", "action=allow"}, usage_error},
      {{"add", "rule", "name=Web\tin\tallow", "dir=in", "action=allow"}, usage_error},
      {{"add", "rule", "name=Web\r", "dir=in", "action=allow"}, usage_error},
      {{"add", "rule", "name=all", "dir=in", "action=allow"}, usage_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP",
        "localport=000000008001"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=65536"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=99999999999"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=80,,81"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=90-80"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=80-"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport=+80"},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP", "localport="},
       port_error},
      {{"add", "rule", "name=W", "dir=in", "action=allow", "protocol=TCP\tx", "localport=80"},
       "A specified protocol value is not valid.\n"},
      {{"delete", "rule", "name=QuilletServer Web\nX"}, usage_error},
  };
  for (const Case& c : refused) {
    std::vector<std::string> argv = {NETSH_TOOL, "advfirewall", "firewall"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1) << c.args[2];
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[2] << ": " << r.out;
  }
  EXPECT_TRUE(platform::firewall::LoadRules().empty());

  const std::pair<const char*, const char*> kept[] = {{"8001", "8001"},
                                                      {"08001", "8001"},
                                                      {"80,443,8000-8010", "80,443,8000-8010"},
                                                      {"any", "Any"},
                                                      {"0-65535", "0-65535"}};
  for (const auto& [given, stored] : kept) {
    EXPECT_EQ(platform::firewall::CanonicalPorts(given), std::optional<std::string>(stored))
        << given;
  }
  const auto r = RunProcess({NETSH_TOOL, "advfirewall", "firewall", "add", "rule", "name=W",
                             "dir=in", "action=allow", "protocol=TCP", "localport=08001,9000"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(platform::firewall::LoadRules().size(), 1u);
  EXPECT_EQ(platform::firewall::LoadRules()[0].localport, "8001,9000");
}

// A user without rights may neither add, delete nor list rules: each is refused with the words
// Windows' tool uses for a caller who is no administrator, and the rules stay as they were.
TEST(NetshTest, AUserWithoutRightsIsToldItNeedsElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  quillet::testing::TempRoot root;
  ASSERT_EQ(Netsh("advfirewall firewall add rule name=\"QuilletServer Web\" dir=in action=allow "
                  "protocol=TCP localport=8001")
                .exit_code,
            0);
  // Only the rules' own folder stands in the way.
  ::chmod(root.root().parent_path().c_str(), 0755);
  ::chmod(root.root().c_str(), 0755);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
    int rc = 0;
    for (const char* command :
         {"advfirewall firewall add rule name=\"Other\" dir=in action=allow protocol=TCP "
          "localport=80",
          "advfirewall firewall delete rule name=\"QuilletServer Web\"",
          "advfirewall firewall show rule name=all"}) {
      const auto r = Netsh(command);
      if (r.exit_code != 1 ||
          r.out != "The requested operation requires elevation (Run as administrator).\n\n") {
        rc = 10;
      }
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto rules = platform::firewall::LoadRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "QuilletServer Web");
}

}  // namespace
