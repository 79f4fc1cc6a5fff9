// netsh as the control panel drives it: delete the three names, then add the web rule.
#include <gtest/gtest.h>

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

}  // namespace
