#include "service/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "common/program_folder.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

class WriteLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolderForTesting(root_.program_folder());
    platform::locale::FormatSettings fs;
    fs.short_date_format = "%Y-%m-%d";
    fs.long_time_format = "%H:%M:%S";
    fs.code_page = "UTF-8";
    platform::locale::SetCurrentForTesting(fs);
    DeleteLogFile();
  }

  std::string ReadFile() {
    std::ifstream in(LogFilePath(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& bytes) {
    std::ofstream(LogFilePath(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Splits at CR LF; every line must end with it.
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "a line without CR LF at the end of the file";
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }

  // Holds the log the way the panel's reader does while it loads it: the log's lock, shared.
  static platform::UniqueFd HoldAsReader() {
    platform::UniqueFd fd(log_io::OpenLockFile(LogFilePath(), /*writer=*/false));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(::flock(fd.get(), LOCK_SH), 0);
    return fd;
  }

  testing::TempRoot root_;
};

const std::regex kLine(R"(^\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d)? (.*)$)");

TEST_F(WriteLogTest, NewFileGetsDateTimeBlankMessageCrLf) {
  WriteLog("Looking for: []");
  WriteLog("Web server started on port  8001");
  const auto lines = Lines(ReadFile());
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[2], "Looking for: []");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine));
  EXPECT_EQ(m[2], "Web server started on port  8001");
  EXPECT_NE(ReadFile().substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark of our own
}

TEST_F(WriteLogTest, EightThreadsGiveEightThousandWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i)
        WriteLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(ReadFile());
  ASSERT_EQ(lines.size(), 8000u);
  std::vector<int> next(8, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m[2].str().c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
  }
}

// Text another program left is continued as it stands: only a last line without its break gets
// one, so that the new line is a line of its own (readers take CR, LF and CR LF alike).
TEST_F(WriteLogTest, ExistingFileIsContinuedOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::string before;
    std::string kept;  // what precedes the new line afterwards
  } cases[] = {
      {"clean", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"no final break", "a\r\nb", "a\r\nb\r\n"},
      {"bare line feeds", "a\nb\n", "a\nb\n"},
      {"bare carriage return inside", "a\rb\r\n", "a\rb\r\n"},
      {"ends in a bare carriage return", "a\r", "a\r\n"},
      {"empty lines kept", "\r\n\r\n", "\r\n\r\n"},
      {"utf-8 mark",
       "\xEF\xBB\xBF"
       "alt\r\n",
       "\xEF\xBB\xBF"
       "alt\r\n"},
  };
  for (const auto& c : cases) {
    DeleteLogFile();
    WriteFile(c.before);
    WriteLog("B\xC3\xBCro");
    const std::string after = ReadFile();
    ASSERT_GE(after.size(), c.kept.size()) << c.name;
    EXPECT_EQ(after.substr(0, c.kept.size()), c.kept) << c.name;
    const std::string line = after.substr(c.kept.size());
    EXPECT_EQ(line.substr(line.size() - 7), "B\xC3\xBCro\r\n") << c.name;
    WriteLog("next");  // a second line appends after the first, without another check
    EXPECT_EQ(ReadFile().substr(0, after.size()), after) << c.name;
  }
}

TEST_F(WriteLogTest, Utf16FileIsAppendedInItsEncoding) {
  const std::string le_old(
      "\xFF\xFE"
      "o\0l\0d\0\r\0\n\0",
      12);
  WriteFile(le_old);
  WriteLog("\xE2\x82\xAC");  // €
  const std::string after = ReadFile();
  ASSERT_EQ(after.substr(0, le_old.size()), le_old);
  const std::string tail = after.substr(after.size() - 6);
  EXPECT_EQ(tail, std::string("\xAC\x20\r\0\n\0", 6));  // U+20AC, CR, LF as UTF-16LE

  DeleteLogFile();
  const std::string be_old("\xFE\xFF\0x\0\r\0\n", 8);
  WriteFile(be_old);
  WriteLog("y");
  const std::string be = ReadFile();
  EXPECT_EQ(be.substr(0, be_old.size()), be_old);
  EXPECT_EQ(be.substr(be.size() - 6), std::string("\0y\0\r\0\n", 6));
}

TEST_F(WriteLogTest, AnsiCodePageReplacesWhatItCannotHold) {
  platform::locale::FormatSettings fs = platform::locale::Current();
  fs.code_page = "ISO-8859-1";
  platform::locale::SetCurrentForTesting(fs);
  WriteLog("B\xC3\xBCro \xE2\x82\xAC \xFF");
  const std::string text = ReadFile();
  EXPECT_EQ(text.substr(text.size() - 10), "B\xFCro ? ?\r\n");
}

TEST_F(WriteLogTest, LineWrittenWhileAReaderHoldsTheFile) {
  WriteLog("first");
  std::atomic<bool> held{false};
  std::thread reader([&] {
    const platform::UniqueFd f = HoldAsReader();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!held) std::this_thread::yield();
  WriteLog("while held");
  reader.join();
  const auto lines = Lines(ReadFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("while held"), std::string::npos);
}

// Lines that arrive while a reader holds the file wait for it once, not one after the other:
// twenty lines at once are all in the file long before twenty waits could have passed, while the
// reader still holds it, and none is lost.
TEST_F(WriteLogTest, LinesPilingUpBehindAReaderWaitOnce) {
  WriteLog("first");
  constexpr int kLines = 20;
  std::atomic<bool> held{false};
  std::atomic<int> done{0};
  bool all_while_held = false;
  std::thread reader([&] {
    const platform::UniqueFd f = HoldAsReader();
    held = true;
    // Twenty waits in turn would take 40 s; one wait takes 2 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < kLines && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    all_while_held = done == kLines;
  });
  while (!held) std::this_thread::yield();
  std::vector<std::thread> writers;
  for (int i = 0; i < kLines; ++i) {
    writers.emplace_back([&, i] {
      WriteLog("line " + std::to_string(i));
      ++done;
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_TRUE(all_while_held);
  EXPECT_EQ(Lines(ReadFile()).size(), 1u + kLines);
}

// Anyone who may read the log may lock it; such a lock on the log itself (a user without rights
// reading it, say) never makes a line wait: every line is in the file while it is still held.
TEST_F(WriteLogTest, ALockOnTheLogItselfNeverHoldsALine) {
  WriteLog("first");
  const platform::UniqueFd other(::open(LogFilePath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
  std::atomic<int> done{0};
  std::thread writing([&] {
    for (int i = 0; i < 5; ++i) {
      WriteLog("line " + std::to_string(i));
      ++done;
    }
  });
  // Five full waits would take 10 s; the lock is given up only after the lines are in.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < 5 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done, 5) << "a line waited for a lock on the log file";
  writing.join();
  EXPECT_EQ(Lines(ReadFile()).size(), 6u);
  // The lock that readers do share is the lock file's, which only the writer's user may open.
  struct stat st {};
  ASSERT_EQ(::stat(LogLockFileOf(LogFilePath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A reader that takes the log's lock again and again, with short gaps between its holds, makes
// a line wait once; the lines after it are written at once instead of each waiting for a gap.
// The holds are counted: twenty lines that each waited for a gap would span twenty of them.
TEST_F(WriteLogTest, AReaderThatKeepsTakingTheLogMakesLinesWaitOnce) {
  WriteLog("first");
  std::atomic<bool> stop{false};
  std::atomic<int> holds{0};
  std::thread reader([&] {
    platform::UniqueFd fd(log_io::OpenLockFile(LogFilePath(), /*writer=*/false));
    ASSERT_GE(fd.get(), 0);
    while (!stop) {
      ASSERT_EQ(::flock(fd.get(), LOCK_SH), 0);
      ++holds;
      for (int i = 0; i < 100 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::flock(fd.get(), LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (holds == 0) std::this_thread::yield();
  const int holds_before = holds;
  for (int i = 0; i < 20; ++i) WriteLog("line " + std::to_string(i));
  const int spanned = holds - holds_before;
  stop = true;
  reader.join();
  EXPECT_LE(spanned, 6) << "lines waited for the reader again and again";
  EXPECT_EQ(Lines(ReadFile()).size(), 21u);
}

// An event loop's lines never wait for a reader: while the panel holds the log they are queued
// (none is in the file when the calls have returned, where a line that waited would have gone in
// after its wait), and once it lets go they are all there, in the order of the calls, before a
// line that a waiting writer wrote after them.
TEST_F(WriteLogTest, LinesThatMustNotWaitAreQueuedBehindAReaderInOrder) {
  WriteLog("first");
  constexpr int kLines = 50;
  std::atomic<bool> held{false}, release{false};
  std::thread reader([&] {
    const platform::UniqueFd f = HoldAsReader();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::yield();
  for (int i = 0; i < kLines; ++i) WriteLogWithoutWaiting("loop " + std::to_string(i));
  EXPECT_EQ(Lines(ReadFile()).size(), 1u) << "a line waited for the reader";
  release = true;
  reader.join();
  WriteLogWithoutWaiting("after release");
  WriteLog("last");
  const auto lines = Lines(ReadFile());
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    messages.push_back(m[2]);
  }
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < kLines; ++i) expected.push_back("loop " + std::to_string(i));
  expected.push_back("after release");
  expected.push_back("last");
  EXPECT_EQ(messages, expected);
}

// Lines from threads that may wait and from threads that may not, at once, all go in whole.
TEST_F(WriteLogTest, WaitingAndNonWaitingWritersLoseNoLine) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string msg = "t" + std::to_string(t) + " " + std::to_string(i);
        if (t % 2) {
          WriteLogWithoutWaiting(msg);
        } else {
          WriteLog(msg);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  WriteLog("end");  // behind every queued line
  const auto lines = Lines(ReadFile());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  // Each thread's own lines keep their order.
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, kLine)) << lines[k];
    const std::string msg = m[2];
    const int t = msg[1] - '0';
    EXPECT_EQ(msg, "t" + std::to_string(t) + " " + std::to_string(next[t]++));
  }
  EXPECT_NE(lines.back().find("end"), std::string::npos);
}

TEST_F(WriteLogTest, ResetStartsAFreshFile) {
  WriteLog("old run");
  DeleteLogFile();
  EXPECT_FALSE(std::filesystem::exists(LogFilePath()));
  WriteLog("new run");
  const auto lines = Lines(ReadFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("new run"), std::string::npos);
}

TEST_F(WriteLogTest, UnwritableFolderNeverThrows) {
  SetProgramFolderForTesting(root_.path() / "no" / "such" / "folder");
  WriteLog("dropped");  // must return quietly
  SetProgramFolderForTesting(root_.program_folder());
}

}  // namespace
}  // namespace quillet
