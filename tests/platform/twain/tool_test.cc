// The quillet-twain tool sets up a machine root the component then sees.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;

struct Run {
  int status;
  std::string output;
};

// `env` goes before the command: "NAME='value' ".
Run Tool(const fs::path& root, const std::string& args, const std::string& env = "") {
  const std::string command =
      env + QUILLET_TWAIN_TOOL + " --root '" + root.string() + "' " + args + " 2>&1";
  Run run{0, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) run.output += buffer;
  run.status = pclose(pipe);
  return run;
}

TEST(QuilletTwainToolTest, InstallsListsAndRemoves) {
  std::string pattern = (fs::temp_directory_path() / "quillet-twain-tool-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;

  EXPECT_EQ(Tool(root, "list").output, "manager: not installed\n");
  ASSERT_EQ(Tool(root, "install").status, 0);
  ASSERT_EQ(Tool(root, "add-virtual b product_name=Desk xfer_count=2").status, 0);
  ASSERT_EQ(Tool(root, "add-virtual a").status, 0);
  EXPECT_TRUE(fs::is_regular_file(root / "twain_32.so"));
  // Each source with the product names of its scanners, as the Scanner setting takes them.
  EXPECT_EQ(Tool(root, "list").output,
            "manager: installed\nsource: a\n  scanner: Quillet Virtual Scanner\n"
            "source: b product_name=Desk xfer_count=2\n  scanner: Desk\n");
  EXPECT_EQ(Tool(root, "remove b").status, 0);
  EXPECT_NE(Tool(root, "remove b").status, 0);
  EXPECT_NE(Tool(root, "add-virtual ../x").status, 0);
  EXPECT_NE(Tool(root, "frobnicate").status, 0);
  ASSERT_EQ(Tool(root, "uninstall").status, 0);
  EXPECT_EQ(Tool(root, "list").output,
            "manager: not installed\nsource: a\n  scanner: Quillet Virtual Scanner\n");
  fs::remove_all(root);
}

// The SANE bridge lists the devices SANE finds now: here SANE's test backend with two devices,
// from a SANE configuration folder of the test's own.
TEST(QuilletTwainToolTest, ListsTheScannersOfTheSaneBridge) {
  std::string pattern = (fs::temp_directory_path() / "quillet-twain-tool-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "sane");
  std::ofstream(root / "sane" / "dll.conf") << "test\n";
  std::ofstream(root / "sane" / "test.conf") << "number_of_devices 2\n";
  ASSERT_EQ(Tool(root, "--from '" + fs::path(QUILLET_TWAIN_SANE_BRIDGE).parent_path().string() +
                           "' add-sane")
                .status,
            0);
  const std::string list =
      Tool(root, "list", "SANE_CONFIG_DIR='" + (root / "sane").string() + "' ").output;
  EXPECT_EQ(list,
            "manager: not installed\nsource: sane\n  scanner: Noname frontend-tester\n"
            "  scanner: Noname frontend-tester (2)\n");
  std::ofstream(root / "sane" / "dll.conf") << "\n";  // no backend: no scanner
  EXPECT_EQ(Tool(root, "list", "SANE_CONFIG_DIR='" + (root / "sane").string() + "' ").output,
            "manager: not installed\nsource: sane\n  no scanner found\n");
  fs::remove_all(root);
}

}  // namespace
