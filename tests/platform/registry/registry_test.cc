#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/registry/reg_text.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace platform::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path HivePath() { return RegistryFolder() / "HKLM.reg"; }
  quillet::testing::TempRoot root_;
};

TEST_F(RegistryTest, CreateOpenAndValuesCaseInsensitively) {
  bool created = false;
  Key key = Key::Create("\\SOFTWARE\\Veltrand\\QuilletServer", KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(key.path(), "SOFTWARE\\Veltrand\\QuilletServer");
  key.SetValue("WebPort", MakeString("8001"));
  Key again = Key::Open("software\\VELTRAND\\quilletserver", KEY_READ);
  EXPECT_EQ(again.path(), "SOFTWARE\\Veltrand\\QuilletServer");  // case as first created
  ASSERT_TRUE(again.QueryValue("webport"));
  EXPECT_EQ(StringData(again.QueryValue("WEBPORT")->data), "8001");
  EXPECT_FALSE(again.QueryValue("Scanner"));
  Key::Create("SOFTWARE\\Veltrand\\QuilletServer", KEY_ALL_ACCESS, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(Key::Open("SOFTWARE\\Veltrand", KEY_READ).SubKeys(),
            std::vector<std::string>{"QuilletServer"});
}

TEST_F(RegistryTest, ErrorsCarryWindowsCodes) {
  try {
    Key::Open("SOFTWARE\\Missing", KEY_READ);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(e.what(), "The system cannot find the file specified.");
  }
  Key key = Key::Create("SOFTWARE\\X", KEY_READ);
  try {
    key.SetValue("v", MakeDword(1));  // opened for reading only
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
  }
  Key writable = Key::Open("SOFTWARE\\X", KEY_ALL_ACCESS);
  Key::DeleteTree("SOFTWARE\\X", KEY_ALL_ACCESS);
  try {
    writable.SetValue("v", MakeDword(1));
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ERROR_KEY_DELETED);
  }
}

TEST_F(RegistryTest, ThirtyTwoBitViewRedirectsSoftware) {
  EXPECT_EQ(ApplyView("SOFTWARE\\Veltrand", KEY_WOW64_32KEY), "SOFTWARE\\WOW6432Node\\Veltrand");
  EXPECT_EQ(ApplyView("\\Software\\Veltrand", KEY_WOW64_32KEY), "Software\\WOW6432Node\\Veltrand");
  EXPECT_EQ(ApplyView("SOFTWARE\\Veltrand", KEY_WOW64_64KEY), "SOFTWARE\\Veltrand");
  EXPECT_EQ(ApplyView("SOFTWARE\\Veltrand", 0), "SOFTWARE\\Veltrand");
  EXPECT_EQ(ApplyView("SYSTEM\\CurrentControlSet", KEY_WOW64_32KEY), "SYSTEM\\CurrentControlSet");
  EXPECT_EQ(ApplyView("SOFTWAREX\\A", KEY_WOW64_32KEY), "SOFTWAREX\\A");
  EXPECT_EQ(ApplyView("SOFTWARE\\WOW6432Node\\A", KEY_WOW64_32KEY), "SOFTWARE\\WOW6432Node\\A");
}

TEST_F(RegistryTest, HiveRoundTripsEveryType) {
  Key key = Key::Create("SOFTWARE\\Types", KEY_ALL_ACCESS);
  const std::pair<const char*, Value> values[] = {
      {"sz", MakeString("quote \" backslash \\ and B\xC3\xBCro")},
      {"expand", MakeString("%PATH%;x", REG_EXPAND_SZ)},
      {"dword", MakeDword(0x1F41)},
      {"binary", Value{REG_BINARY, {0, 1, 0xFE, 0xFF}}},
      {"multi", MakeMultiString({"one", "two"})},
      {"empty", Value{REG_SZ, {}}},
      {"odd", Value{REG_SZ, {'a', 0, 'b'}}},
      {"lines", MakeString("a\r\nb")},
      {"", MakeString("default")},
  };
  for (const auto& [name, v] : values) key.SetValue(name, v);
  for (const auto& [name, v] : values) {
    const auto back = Key::Open("SOFTWARE\\Types", KEY_READ).QueryValue(name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, v) << name;
  }
  std::ifstream in(HivePath());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "Windows Registry Editor Version 5.00");
}

TEST_F(RegistryTest, CorruptHiveIsAnErrorNamingFileAndLine) {
  Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("v", MakeString("x"));
  // The broken line goes where the value's line is, so that it is the first fault.
  std::string whole;
  {
    std::ifstream in(HivePath());
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t at = whole.find("\"v\"=");
  ASSERT_NE(at, std::string::npos);
  const int line = 1 + static_cast<int>(std::count(whole.begin(), whole.begin() + at, '\n'));
  whole.insert(at, "\"broken\"=nonsense\n");
  std::ofstream(HivePath(), std::ios::trunc) << whole;
  try {
    Key::Open("SOFTWARE\\A", KEY_READ);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(std::string(e.what()).find(HivePath().string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("line " + std::to_string(line) + ":"), std::string::npos)
        << e.what();
  }
  // A write must not replace the broken hive with an empty one.
  EXPECT_THROW(Key::Create("SOFTWARE\\B", KEY_ALL_ACCESS), SystemError);
  std::ifstream in(HivePath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"broken\"=nonsense"), std::string::npos);
}

// A hive is read only as a whole file: cut at any byte (empty, between two lines so that what is
// left still parses, in the middle of a line or of a value's continued data), it is corrupt,
// naming the file and a line; whole, or without only its final line break, it reads. A hive an
// earlier version wrote, without the marks, still reads.
TEST_F(RegistryTest, AHiveCutAtAnyByteIsCorrupt) {
  Key settings = Key::Create("SOFTWARE\\Veltrand\\QuilletServer", KEY_ALL_ACCESS);
  settings.SetValue("Description", MakeString("Front desk"));
  settings.SetValue("WebPort", MakeString("8080"));
  Value list;
  list.type = REG_MULTI_SZ;
  for (const char c : std::string("127.0.0.1\0::1\0\0", 16)) {
    list.data.push_back(static_cast<std::uint8_t>(c));
    list.data.push_back(0);
  }
  Key::Create("SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters", KEY_ALL_ACCESS)
      .SetValue("ListenOnlyList", list);
  std::string whole;
  {
    std::ifstream in(HivePath(), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(whole.find("\"ListenOnlyList\""), std::string::npos);
  ASSERT_EQ(whole.back(), '\n');
  for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut) {
    try {
      ParseHive(std::string_view(whole).substr(0, cut), "HKLM.reg");
      ADD_FAILURE() << "cut at byte " << cut << " of " << whole.size() << " parsed: ..."
                    << whole.substr(cut > 40 ? cut - 40 : 0, std::min<std::size_t>(cut, 40));
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), ERROR_REGISTRY_CORRUPT) << cut;
      EXPECT_NE(std::string(e.what()).find("HKLM.reg is corrupt at line "), std::string::npos)
          << e.what();
    }
  }
  for (const std::size_t size : {whole.size(), whole.size() - 1}) {
    EXPECT_NO_THROW(ParseHive(std::string_view(whole).substr(0, size), "HKLM.reg")) << size;
  }
  // Through the file, as the service reads it: cut just before ListenOnlyList.
  std::ofstream(HivePath(), std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.find("\"ListenOnlyList\""));
  try {
    Key::Open("SOFTWARE\\Veltrand\\QuilletServer", KEY_READ);
    ADD_FAILURE() << "a hive cut before ListenOnlyList was read";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ERROR_REGISTRY_CORRUPT);
    EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
  }
  // An earlier version's hive: no marks, but whole.
  const Hive legacy = ParseHive(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=\"x\"\n",
      "HKLM.reg");
  ASSERT_NE(legacy.Find("SOFTWARE"), nullptr);
  EXPECT_EQ(legacy.Find("SOFTWARE")->values.size(), 1u);
}

// The registry's files are never reached through a link: one put in the place of the lock or
// the hive (pointing at a file only root may read) makes the operation fail, and the file it
// points at keeps its mode and its content.
TEST_F(RegistryTest, ALinkInThePlaceOfItsFilesIsNeverFollowed) {
  Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("v", MakeString("x"));
  const std::filesystem::path secret = root_.path() / "secret";
  for (const char* name : {"HKLM.lock", "HKLM.reg"}) {
    SCOPED_TRACE(name);
    std::ofstream(secret, std::ios::trunc) << "root's alone";
    std::filesystem::permissions(secret, std::filesystem::perms(0600));
    const std::filesystem::path file = RegistryFolder() / name;
    const std::filesystem::path saved = file.string() + ".saved";
    std::filesystem::rename(file, saved);
    std::filesystem::create_symlink(secret, file);
    EXPECT_THROW(Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("w", MakeString("y")),
                 SystemError);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's alone");
    std::filesystem::remove(file);
    std::filesystem::rename(saved, file);
  }
  EXPECT_EQ(StringData(Key::Open("SOFTWARE\\A", KEY_READ).QueryValue("v")->data), "x");
}

TEST_F(RegistryTest, NamesWithControlCharactersAreRefusedOnReadAndWrite) {
  Key key = Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS);
  key.SetValue("good", MakeString("x"));
  auto hive_text = [this] {
    std::ifstream in(HivePath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = hive_text();

  const std::vector<std::string> bad_names = {std::string("nul\0inside", 11),
                                              "\x01start",
                                              "tab\there",
                                              "line\nbreak",
                                              "cr\r",
                                              "unit\x1f",
                                              "del\x7f"};
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> operations = {
      {"Open", [](const std::string& n) { Key::Open("SOFTWARE\\" + n, KEY_READ); }},
      {"Open below", [](const std::string& n) { Key::Open("SOFTWARE\\" + n + "\\B", KEY_READ); }},
      {"Create", [](const std::string& n) { Key::Create("SOFTWARE\\" + n, KEY_ALL_ACCESS); }},
      {"Exists", [](const std::string& n) { Key::Exists("SOFTWARE\\" + n, KEY_READ); }},
      {"DeleteTree",
       [](const std::string& n) { Key::DeleteTree("SOFTWARE\\" + n, KEY_ALL_ACCESS); }},
      {"QueryValue", [&key](const std::string& n) { key.QueryValue(n); }},
      {"SetValue", [&key](const std::string& n) { key.SetValue(n, MakeString("y")); }},
      {"DeleteValue", [&key](const std::string& n) { key.DeleteValue(n); }},
  };
  for (const auto& [operation, call] : operations) {
    for (const auto& name : bad_names) {
      DWORD code = ERROR_SUCCESS;
      try {
        call(name);
      } catch (const SystemError& e) {
        code = e.code();
      }
      EXPECT_EQ(code, ERROR_INVALID_PARAMETER)
          << operation << " with " << testing::PrintToString(name);
    }
  }
  EXPECT_EQ(hive_text(), before);

  // Blanks, punctuation and letters beyond ASCII are names like any other.
  key.SetValue(
      "Gr\xC3\xB6\xC3\x9F"
      "e des Scans (dpi)",
      MakeDword(300));
  EXPECT_TRUE(
      key.QueryValue("Gr\xC3\xB6\xC3\x9F"
                     "e des Scans (dpi)"));
  EXPECT_NO_THROW(Key::Create("SOFTWARE\\A\\Front desk #2", KEY_ALL_ACCESS));
}

TEST_F(RegistryTest, AHiveHoldingAControlCharacterInANameDoesNotParse) {
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"key", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B\x01]"},
      {"value", "\"tab\there\"=\"x\""},
  };
  Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS);
  for (const auto& c : cases) {
    {
      std::ofstream out(HivePath(), std::ios::trunc);
      out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
          << c.line << "\n";
    }
    try {
      Key::Open("SOFTWARE\\A", KEY_READ);
      ADD_FAILURE() << c.what;
    } catch (const SystemError& e) {
      EXPECT_EQ(e.code(), ERROR_REGISTRY_CORRUPT) << c.what;
      EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
  }
}

// The hive may hold secrets and its lock must not be another user's to hold: a user without
// rights may neither write nor read it, nor take its lock, even where the folders above let the
// user pass; and what an earlier version left readable is made root's at the next read.
TEST_F(RegistryTest, AnotherUserCanNeitherWriteNorReadNorLockTheHive) {
  Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("v", MakeString("x"));
  for (const auto& p : {root_.path(), root_.root()}) {
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(RegistryFolder()), 0700u);
  EXPECT_EQ(mode(RegistryFolder() / "HKLM.reg"), 0600u);
  EXPECT_EQ(mode(RegistryFolder() / "HKLM.lock"), 0600u);
  // As an earlier version left them: the folder passable, hive and lock readable by all.
  std::filesystem::permissions(RegistryFolder(), std::filesystem::perms(0755));
  std::filesystem::permissions(RegistryFolder() / "HKLM.reg", std::filesystem::perms(0644));
  std::filesystem::permissions(RegistryFolder() / "HKLM.lock", std::filesystem::perms(0644));
  // Another user opened that lock while it was open to all, and holds it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    const int fd = ::open((RegistryFolder() / "HKLM.lock").c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0 || ::write(ready[1], "h", 1) != 1) _exit(101);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  const bool holding = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  if (!holding) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "not running as root; cannot act as another user";
  }
  // Root's reads and writes go on: its hold is of a lock that no longer counts.
  std::atomic<bool> done{false};
  std::thread root_side([&] {
    EXPECT_EQ(StringData(Key::Open("SOFTWARE\\A", KEY_READ).QueryValue("v")->data), "x");
    Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("u", MakeString("z"));
    done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(done) << "the other user's hold stalled the registry";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  root_side.join();
  EXPECT_EQ(mode(RegistryFolder() / "HKLM.reg"), 0600u);
  EXPECT_EQ(mode(RegistryFolder() / "HKLM.lock"), 0600u);
  Key::Create("SOFTWARE\\A", KEY_ALL_ACCESS).SetValue("w", MakeString("y"));
  EXPECT_EQ(mode(RegistryFolder()), 0700u);
  // Now with the folder passable, so only the files' own modes stand in the way.
  std::filesystem::permissions(RegistryFolder(), std::filesystem::perms(0711));
  // Checked in a child that drops root, since root may write anywhere.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(::geteuid() == 0 ? 90 : 91);
    int rc = 0;
    for (const DWORD access : {static_cast<DWORD>(KEY_ALL_ACCESS), static_cast<DWORD>(KEY_READ)}) {
      try {
        Key::Open("SOFTWARE\\A", access).QueryValue("v");
        rc = 10;
      } catch (const SystemError& e) {
        if (e.code() != ERROR_ACCESS_DENIED) rc = 11;
      }
    }
    if (::open((RegistryFolder() / "HKLM.lock").c_str(), O_RDONLY) >= 0) rc = 12;
    if (::open((RegistryFolder() / "HKLM.reg").c_str(), O_RDONLY) >= 0) rc = 13;
    _exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 91) GTEST_SKIP() << "not running as root; cannot drop to another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writers run as separate processes of the `reg` tool, as an administrator would.
pid_t SpawnReg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {REG_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, REG_TOOL, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST_F(RegistryTest, KilledWriterLeavesOldOrNewHive) {
  Key key = Key::Create("SOFTWARE\\Stress", KEY_ALL_ACCESS);
  key.SetValue("keep", MakeString("kept"));
  const std::string big(20000, 'x');
  for (int i = 0; i < 60; ++i) {
    const pid_t pid = SpawnReg({"add", "HKLM\\SOFTWARE\\Stress", "/v", "v" + std::to_string(i % 5),
                                "/d", big + std::to_string(i), "/f"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 10)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Whatever moment the writer died at, the hive parses and holds the value set before.
    const auto v = Key::Open("SOFTWARE\\Stress", KEY_READ).QueryValue("keep");
    ASSERT_TRUE(v) << "iteration " << i;
    EXPECT_EQ(StringData(v->data), "kept");
  }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  Key::Create("SOFTWARE\\Race", KEY_ALL_ACCESS);
  std::vector<pid_t> pids;
  for (int i = 0; i < 40; ++i) {
    pids.push_back(
        SpawnReg({"add", "HKLM\\SOFTWARE\\Race", "/v", "a" + std::to_string(i), "/d", "A", "/f"}));
    pids.push_back(
        SpawnReg({"add", "HKLM\\SOFTWARE\\Race", "/v", "b" + std::to_string(i), "/d", "B", "/f"}));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Key::Open("SOFTWARE\\Race", KEY_READ).Values().size(), 80u);
}

}  // namespace
}  // namespace platform::registry
