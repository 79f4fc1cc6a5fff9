// The launcher behind OWN_NETWORK: what runs under it sees its own loopback, up, and nothing that
// listens on the machine's.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/e2e.h"

namespace quillet::e2e {
namespace {

// Connects to 127.0.0.1:`port` with bash's /dev/tcp and reports what became of it.
RunResult Connect(const std::vector<std::string>& launcher, std::uint16_t port) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {"/bin/bash", "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo open"});
  return e2e::Run(argv);
}

TEST(OwnNetwork, RunsTheProgramBesideWhatListensOnTheMachine) {
  LoopbackListener machine;
  ASSERT_EQ(Connect({}, machine.port()).out, "open\n") << "the port is open outside";

  const RunResult inside = Connect({QUILLET_OWN_NETWORK}, machine.port());
  if (inside.exit_code == 77) GTEST_SKIP() << inside.out;
  EXPECT_NE(inside.exit_code, 0);
  EXPECT_EQ(inside.out, "");
  // Refused, not unreachable: loopback is up, and nothing listens on it.
  EXPECT_NE(inside.err.find("Connection refused"), std::string::npos) << inside.err;
}

TEST(OwnNetwork, PassesTheArgumentsAndTheExitStatus) {
  const RunResult r =
      e2e::Run({QUILLET_OWN_NETWORK, "/bin/sh", "-c", "echo \"$0 $1\"; exit 3", "a b", "c"});
  if (r.exit_code == 77) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a b c\n");
}

}  // namespace
}  // namespace quillet::e2e
