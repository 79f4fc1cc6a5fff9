// netsh opening the port in the machine's firewall, against stand-ins for nft and ufw that log
// their calls: the host's own firewall is never touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/firewall/firewall.h"
#include "platform/shell/shell.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using quillet::testing::RunProcess;

// Input drops by default in two tables; the web rule of an earlier add is there in both, and in
// a third table that accepts anyway.
constexpr const char* kGuardedRuleset = R"(table inet filter { # handle 1
	chain input { # handle 1
		type filter hook input priority filter; policy drop;
		ct state established,related accept # handle 4
		tcp dport 8080 accept comment "QuilletServer Web" # handle 9
		udp dport 8080 accept comment "QuilletServer Web2" # handle 10
	}
	chain forward { # handle 2
		type filter hook forward priority filter; policy drop;
	}
}
table ip legacy { # handle 2
	chain INPUT { # handle 1
		type filter hook input priority filter; policy drop;
		tcp dport 8080 accept comment "QuilletServer Web" # handle 3
	}
}
)";

// The input chain is there but accepts by default, so an allow rule would change nothing.
constexpr const char* kOpenRuleset = R"(table inet filter { # handle 1
	chain input { # handle 1
		type filter hook input priority filter; policy accept;
	}
}
)";

// Kept as one string, as a caller would pass it; the quotes hold the name together as one argument
// when Netsh splits it.
constexpr const char* kAddWeb =
    "advfirewall firewall add rule name=\"QuilletServer Web\" dir=in action=allow protocol=TCP "
    "localport=8080";
// Gives the name alone, with no port or protocol, so what to remove has to be found from the name.
constexpr const char* kDeleteWeb = "advfirewall firewall delete rule name=\"QuilletServer Web\"";

// The stream is a temporary that closes at the end of its statement. That matters, since Linux
// refuses to execute a file still open for writing ("text file busy").
void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A file that does not exist reads as an empty string, which is how a test sees that no tool was
// called.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real netsh tool as a separate process against scripts in tools_. A test sets the
// ruleset, calls Netsh, then compares the log from TakeCalls with the exact calls expected, in
// order. The nft script replays its ruleset file and changes nothing in it, so an insert does not
// show up in a later listing.
class SystemFirewallTest : public ::testing::Test {
 protected:
  // Puts only nft in place, so a test has no ufw until it calls InstallUfw. The variable reaches
  // netsh through the environment it inherits, so it has to be set before Netsh runs.
  void SetUp() override {
    tools_ = root_.path() / "tools";
    fs::create_directories(tools_);
    log_ = root_.path() / "calls.log";
    // Each call: its arguments separated by "|"; a listing prints the ruleset file.
    WriteScript(tools_ / "nft", "printf 'nft|' >> '" + log_.string() +
                                    "'\n"
                                    "printf '%s|' \"$@\" >> '" +
                                    log_.string() + "'\necho >> '" + log_.string() +
                                    "'\n"
                                    "if [ \"$*\" = '-a list ruleset' ]; then cat '" +
                                    (root_.path() / "ruleset").string() + "'; fi\n");
    ::setenv("QUILLET_FIREWALL_TOOLS", tools_.c_str(), 1);
  }
  // The environment belongs to the whole test process, so the variable would otherwise still point
  // at this test's folder in later tests.
  void TearDown() override { ::unsetenv("QUILLET_FIREWALL_TOOLS"); }

  void SetRuleset(const std::string& text) { std::ofstream(root_.path() / "ruleset") << text; }
  // A ufw whose "status" answers `status`.
  void InstallUfw(const std::string& status) {
    // The script reads this file when it runs, so calling InstallUfw again changes the answer in
    // the middle of a test.
    std::ofstream(root_.path() / "ufw-status") << status;
    WriteScript(tools_ / "ufw", "printf 'ufw|' >> '" + log_.string() +
                                    "'\nprintf '%s|' \"$@\" >> '" + log_.string() + "'\necho >> '" +
                                    log_.string() +
                                    "'\n"
                                    "if [ \"$1\" = status ]; then cat '" +
                                    (root_.path() / "ufw-status").string() + "'; fi\n");
  }
  // Returns the calls made since the last take. Removing the log makes the next take start afresh,
  // as the scripts create it again by appending; removing a log that was not written is no error.
  std::string TakeCalls() {
    const std::string calls = ReadFile(log_);
    fs::remove(log_);
    return calls;
  }
  // One parameter string, split into arguments as the shell's open action does.
  static void Netsh(const std::string& params) {
    std::vector<std::string> argv = platform::shell::SplitCommandLine(params);
    // The program goes first, as the split parameters hold the arguments alone.
    argv.insert(argv.begin(), NETSH_TOOL);
    const auto r = RunProcess(argv);
    // Success is expected even for rules that leave the firewall alone; the output is shown if it
    // fails.
    EXPECT_EQ(r.exit_code, 0) << params << "\n" << r.out;
  }

  quillet::testing::TempRoot root_;
  fs::path tools_, log_;
};

TEST_F(SystemFirewallTest, NftablesGetsTheRuleInEachGuardedInputChainAndLosesItAgain) {
  SetRuleset(kGuardedRuleset);
  Netsh(kAddWeb);
  // One listing, then one insert per chain that drops by default. "insert" puts the rule at the
  // head of the chain, ahead of a reject or drop that would otherwise catch the packet first. The
  // web rule already in the listing does not hold the insert back.
  EXPECT_EQ(TakeCalls(),
            "nft|-a|list|ruleset|\n"
            "nft|insert|rule|inet|filter|input|tcp|dport|8080|accept|comment|\"QuilletServer "
            "Web\"|\n"
            "nft|insert|rule|ip|legacy|INPUT|tcp|dport|8080|accept|comment|\"QuilletServer "
            "Web\"|\n");

  Netsh(kDeleteWeb);
  // The handles 9 and 3 come from the canned listing, not from the inserts above. Handle 10 stays,
  // since its comment is "QuilletServer Web2".
  EXPECT_EQ(TakeCalls(),
            "nft|-a|list|ruleset|\n"
            "nft|delete|rule|inet|filter|input|handle|9|\n"
            "nft|delete|rule|ip|legacy|INPUT|handle|3|\n");
  // Read in this process, so it shows that netsh removed the rule from the store as well as from
  // the firewall.
  EXPECT_TRUE(platform::firewall::LoadRules().empty());
}

TEST_F(SystemFirewallTest, RulesThatOpenNothingLeaveTheFirewallAlone) {
  SetRuleset(kGuardedRuleset);
  struct Case {
    const char* params;
    const char* calls;
  };
  // The rows share one store, so their order matters: the last one deletes the rule the first one
  // added. A name with a double quote cannot be written as an nft comment. The ICMP row gets as
  // far as the listing, but without ports there is nothing to insert.
  const Case cases[] = {
      {"advfirewall firewall add rule name=Out dir=out action=allow protocol=TCP localport=8080",
       ""},
      {"advfirewall firewall add rule name=Block dir=in action=block protocol=TCP localport=8080",
       ""},
      {"advfirewall firewall add rule name=AllPorts dir=in action=allow protocol=TCP", ""},
      {"advfirewall firewall add rule name=Say\\\"What dir=in action=allow protocol=TCP "
       "localport=8080",
       ""},
      {"advfirewall firewall add rule name=Ping dir=in action=allow protocol=ICMPv4 "
       "localport=8080",
       "nft|-a|list|ruleset|\n"},
      {"advfirewall firewall delete rule name=Out", ""},
  };
  for (const Case& c : cases) {
    Netsh(c.params);
    EXPECT_EQ(TakeCalls(), c.calls) << c.params;
  }
  // Five adds less the deleted "Out" leave Block, AllPorts, Say"What and Ping.
  EXPECT_EQ(platform::firewall::LoadRules().size(), 4u);  // the store keeps them all

  SetRuleset(kOpenRuleset);  // input accepts anyway: nothing to add
  Netsh(kAddWeb);
  EXPECT_EQ(TakeCalls(), "nft|-a|list|ruleset|\n");
}

TEST_F(SystemFirewallTest, ActiveUfwIsUsedInsteadOfNftables) {
  SetRuleset(kGuardedRuleset);
  InstallUfw("Status: active\n\nTo                         Action      From\n");
  Netsh(kAddWeb);
  // The guarded ruleset would take inserts, so the lack of nft calls shows that ufw was chosen.
  // The name has no added quotes here, as ufw gets it as an argument of its own.
  EXPECT_EQ(TakeCalls(), "ufw|status|\nufw|allow|8080/tcp|comment|QuilletServer Web|\n");
  Netsh(kDeleteWeb);
  // ufw deletes by repeating the rule, so the port and protocol are needed although the delete
  // command names neither.
  EXPECT_EQ(TakeCalls(), "ufw|status|\nufw|delete|allow|8080/tcp|\n");

  // Installed but not filtering: the rule goes to nftables.
  InstallUfw("Status: inactive\n");
  Netsh(kAddWeb);
  const std::string calls = TakeCalls();
  // rfind with position 0 tests for a prefix: the status query comes first, then the listing and
  // an insert. The full inserts are checked in the first test.
  EXPECT_EQ(calls.rfind("ufw|status|\nnft|-a|list|ruleset|\nnft|insert|", 0), 0u) << calls;
}

TEST_F(SystemFirewallTest, ATestMachineWithoutStandInsRunsNoFirewallTool) {
  ::unsetenv("QUILLET_FIREWALL_TOOLS");
  // Everything that would lead to calls is in place, a guarded ruleset and an active ufw, except
  // the variable naming the tools folder. An empty log then means neither script ran for the add
  // or the delete.
  SetRuleset(kGuardedRuleset);
  InstallUfw("Status: active\n");
  Netsh(kAddWeb);
  Netsh(kDeleteWeb);
  EXPECT_EQ(TakeCalls(), "");
}

}  // namespace
