// The reg tool as an administrator uses it.
#include <gtest/gtest.h>

#include "tests/support/run_process.h"
#include "tests/support/temp_root.h"

namespace {

using quillet::testing::RunProcess;

// Runs the tool to its end with its path as the first argument; input answers any prompt.
quillet::testing::ProcessResult Reg(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), REG_TOOL);
  return RunProcess(args, input);
}

// The short root name is given here, while the tool prints the long one, so the expected output
// below differs from this text.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Veltrand\\QuilletServer";

TEST(RegToolTest, AddQueryDelete) {
  quillet::testing::TempRoot root;
  // Without /t the value becomes REG_SZ, as the query below shows.
  auto r = Reg({"add", kKey, "/v", "WebPort", "/d", "8001", "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(Reg({"add", kKey, "/v", "Port2", "/t", "REG_DWORD", "/d", "8001", "/f"}).exit_code, 0);
  // The long root name must reach the same key: the listing through kKey below includes Path.
  EXPECT_EQ(Reg({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrand\\QuilletServer", "/v", "Path", "/t",
                 "REG_EXPAND_SZ", "/d", "%ROOT%\\x", "/f"})
                .exit_code,
            0);

  r = Reg({"query", kKey, "/v", "WebPort"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrand\\QuilletServer\n"
            "    WebPort    REG_SZ    8001\n\n");
  // The listing keeps the order in which the values were added. The DWORD given as 8001 is printed
  // in hexadecimal, 0x1f41 (4096 + 3840 + 64 + 1), and %ROOT% stays unexpanded.
  r = Reg({"query", kKey});
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrand\\QuilletServer\n"
            "    WebPort    REG_SZ    8001\n"
            "    Port2    REG_DWORD    0x1f41\n"
            "    Path    REG_EXPAND_SZ    %ROOT%\\x\n\n");
  r = Reg({"query", "HKLM\\SOFTWARE\\Veltrand"});
  EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrand\\QuilletServer\n"),
            std::string::npos);

  // The 32-bit view does not see the native key.
  r = Reg({"query", kKey, "/v", "WebPort", "/reg:32"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");

  // Without /f an existing value asks first.
  r = Reg({"add", kKey, "/v", "WebPort", "/d", "9000"}, "n\n");
  EXPECT_NE(r.out.find("Value WebPort exists, overwrite(Yes/No)?"), std::string::npos);
  // The answer "n" must leave the old data in place, so 8001 is still there and not 9000.
  EXPECT_NE(Reg({"query", kKey, "/v", "WebPort"}).out.find("8001"), std::string::npos);

  // The value goes first and the key after it; each following query must then fail with exit code
  // 1.
  EXPECT_EQ(Reg({"delete", kKey, "/v", "WebPort", "/f"}).exit_code, 0);
  EXPECT_EQ(Reg({"query", kKey, "/v", "WebPort"}).exit_code, 1);
  EXPECT_EQ(Reg({"delete", kKey, "/f"}).exit_code, 0);
  EXPECT_EQ(Reg({"query", kKey}).exit_code, 1);
}

TEST(RegToolTest, BadInputGivesErrorLines) {
  quillet::testing::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    // Just the beginning of the message, so a case may leave the rest of the wording open.
    const char* err_start;
  } cases[] = {
      {{"query", "HKCU\\Software"}, "ERROR: Invalid key name."},
      {{"add", kKey, "/v", "x", "/t", "REG_DWORD", "/d", "abc", "/f"},
       "ERROR: Invalid syntax. Specify valid numeric value"},
      {{"add", kKey, "/v", "x", "/t", "REG_FOO", "/d", "1", "/f"}, "ERROR: Invalid syntax."},
      {{"delete", "HKLM\\SOFTWARE\\Nothing", "/f"}, "ERROR: The system was unable to find"},
      {{"query", kKey, "/bogus"}, "ERROR: Invalid syntax."},
  };
  for (const auto& c : cases) {
    const auto r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test; a mismatch gives npos.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
}

}  // namespace
