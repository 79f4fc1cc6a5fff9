// The quillet-twain tool sets up a machine root the component then sees.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;

struct Run {
  int status;
  std::string output;
};

Run Tool(const fs::path& root, const std::string& args) {
  const std::string command =
      std::string(QUILLET_TWAIN_TOOL) + " --root '" + root.string() + "' " + args + " 2>&1";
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
  EXPECT_EQ(Tool(root, "list").output,
            "manager: installed\nsource: a\nsource: b product_name=Desk xfer_count=2\n");
  EXPECT_EQ(Tool(root, "remove b").status, 0);
  EXPECT_NE(Tool(root, "remove b").status, 0);
  EXPECT_NE(Tool(root, "add-virtual ../x").status, 0);
  EXPECT_NE(Tool(root, "frobnicate").status, 0);
  ASSERT_EQ(Tool(root, "uninstall").status, 0);
  EXPECT_EQ(Tool(root, "list").output, "manager: not installed\nsource: a\n");
  fs::remove_all(root);
}

}  // namespace
