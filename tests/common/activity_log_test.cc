#include "common/activity_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_error.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

void WriteBytes(const std::filesystem::path& path, const std::string& bytes, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

std::vector<std::string> ReadWhole(const std::filesystem::path& path) {
  LogReader fresh;
  std::vector<std::string> lines;
  fresh.Read(path, 0, lines);
  return lines;
}

// UTF-16 text of an ASCII string.
std::string Utf16(const std::string& ascii, bool big_endian) {
  std::string out;
  for (const char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST(LogReaderTest, SplitsAtEveryLineBreakAndDecodesByMark) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\nB\rC\r\n\r\nD", {"A", "B", "C", "", "D"}},
      {"\xEF\xBB\xBF"
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n",
       {"Gr\xC3\xBC\xC3\x9F"
        "e"}},
      {"\xFF\xFE" + Utf16("ab\r\ncd", false), {"ab", "cd"}},
      {"\xFE\xFF" + Utf16("ab\r\ncd\r\n", true), {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    WriteBytes(path, c.bytes, false);
    EXPECT_EQ(ReadWhole(path), c.lines);
  }
}

// Appending in pieces cut at every kind of place (inside a line, between CR and LF, inside a
// UTF-16 code unit) gives, read after read, what a whole read gives.
TEST(LogReaderTest, ReadingAppendedBytesGivesTheWholeReadsResult) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  const std::string text = "2026 Server started\r\nline two\rthree\n\r\nfour\r\nlast";
  for (const std::string& mark : std::vector<std::string>{"", "\xFF\xFE"}) {
    const std::string body = mark.empty() ? text : mark + Utf16(text, false);
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
      WriteBytes(path, "", false);
      LogReader reader;
      std::size_t shown = 0;
      std::size_t pos = 0;
      while (pos < body.size()) {
        const std::size_t piece = 1 + rng() % 7;
        WriteBytes(path, body.substr(pos, piece), true);
        pos += piece;
        std::vector<std::string> fresh;
        const std::size_t count = reader.Read(path, shown, fresh);
        const auto whole = ReadWhole(path);
        ASSERT_EQ(count, whole.size()) << "mark " << mark.size() << " at " << pos;
        // Fewer lines than shown (a mark completed): the reader hands out all of them.
        const std::size_t first = count < shown ? 0 : shown;
        ASSERT_EQ(fresh, std::vector<std::string>(whole.begin() + first, whole.end()));
        shown = count;
      }
    }
  }
}

TEST(LogReaderTest, AReplacedOrShortenedFileIsReadWhole) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  WriteBytes(path, "A\r\nB\r\nC\r\n", false);
  LogReader reader;
  std::vector<std::string> lines;
  EXPECT_EQ(reader.Read(path, 0, lines), 3u);
  // Rewritten in place with other text of the same length and more: the whole file is read.
  WriteBytes(path, "X\r\nY\r\nZ\r\nW\r\n", false);
  EXPECT_EQ(reader.Read(path, 3, lines), 4u);
  EXPECT_EQ(lines, std::vector<std::string>{"W"});
  // Replaced by a shorter file: every line comes back.
  std::filesystem::remove(path);
  WriteBytes(path, "new\r\n", false);
  EXPECT_EQ(reader.Read(path, 4, lines), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"new"});
  std::filesystem::remove(path);
  EXPECT_THROW(reader.Read(path, 0, lines), platform::SystemError);
}

TEST(LogWriterTest, ContinuesAFileInTheEncodingOfItsMark) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  WriteBytes(path, "\xFF\xFE" + Utf16("old", false), false);
  LogWriter writer;
  writer.Append(path, "Server started", std::chrono::milliseconds(0));
  const auto lines = ReadWhole(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old");
  EXPECT_NE(lines[1].find(" Server started"), std::string::npos);
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The writer keeps the file open between lines; what happens to the file at the path in between
// must still decide where the next line goes and what precedes it.
TEST(LogWriterTest, NoticesWhatHappenedToTheFileBetweenLines) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  struct Case {
    const char* name;
    std::function<void()> between;  // done by another program after the first line
    std::string kept;               // what the file holds before the second line afterwards
    bool first_line_kept;           // whether the writer's first line is still in front of it
  };
  const Case cases[] = {
      {"deleted", [&] { std::filesystem::remove(path); }, "", false},
      {"replaced",
       [&] {
         std::filesystem::remove(path);
         WriteBytes(path, "other\nfile", false);
       },
       "other\nfile\r\n", false},
      {"replaced by rename",
       [&] {
         WriteBytes(root.path() / "new", "renamed\r\n", false);
         std::filesystem::rename(root.path() / "new", path);
       },
       "renamed\r\n", false},
      {"line appended without a break", [&] { WriteBytes(path, "theirs", true); }, "theirs\r\n",
       true},
      {"lines appended with bare breaks", [&] { WriteBytes(path, "a\nb\rc\r\n", true); },
       "a\nb\rc\r\n", true},
      {"clean line appended", [&] { WriteBytes(path, "clean\r\n", true); }, "clean\r\n", true},
      {"emptied in place", [&] { WriteBytes(path, "", false); }, "", false},
      {"rewritten in place, shorter", [&] { WriteBytes(path, "x\ny", false); }, "x\ny\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    LogWriter writer;
    writer.Append(path, "one", std::chrono::milliseconds(0));
    const std::string first = ReadBytes(path);
    c.between();
    writer.Append(path, "two", std::chrono::milliseconds(0));
    const std::string after = ReadBytes(path);
    const std::string front = (c.first_line_kept ? first : "") + c.kept;
    ASSERT_GE(after.size(), front.size());
    EXPECT_EQ(after.substr(0, front.size()), front);
    const std::string line = after.substr(front.size());
    EXPECT_TRUE(line.ends_with(" two\r\n")) << line;
    EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line: " << line;
    // And the line after that is appended behind it as it stands.
    writer.Append(path, "three", std::chrono::milliseconds(0));
    EXPECT_EQ(ReadBytes(path).substr(0, after.size()), after);
  }
}

// Two writers on one file (the service's and, say, a second instance) interleave whole lines.
TEST(LogWriterTest, TwoWritersInterleaveWholeLines) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  LogWriter a, b;
  for (int i = 0; i < 20; ++i) {
    a.Append(path, "a" + std::to_string(i), std::chrono::milliseconds(0));
    b.Append(path, "b" + std::to_string(i), std::chrono::milliseconds(0));
  }
  const auto lines = ReadWhole(path);
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(lines[2 * i].ends_with(" a" + std::to_string(i))) << lines[2 * i];
    EXPECT_TRUE(lines[2 * i + 1].ends_with(" b" + std::to_string(i))) << lines[2 * i + 1];
  }
}

// The writer keeps the file's lock between lines. A reader that denies writers must still get
// the file between two lines, see only whole lines, and never make a line wait its full time;
// a second writer that waits for the lock gets it the same way.
TEST(LogWriterTest, ReadersAndASecondWriterGetTheLockBetweenLines) {
  testing::TempRoot root;
  const auto path = root.path() / "log";
  constexpr int kLines = 400;
  const auto wait = std::chrono::milliseconds(2000);
  std::atomic<int> outwaited{0};
  std::atomic<bool> done{false};
  std::thread writing([&] {
    LogWriter writer;
    for (int i = 0; i < kLines; ++i) {
      if (writer.Append(path, "line " + std::to_string(i), wait)) ++outwaited;
    }
    done = true;
  });
  while (!std::filesystem::exists(path)) std::this_thread::yield();
  LogReader reader;
  std::size_t seen = 0;
  bool failed = false;
  for (int reads = 0; !failed && (!done || reads == 0); ++reads) {
    std::vector<std::string> lines;
    std::size_t count = 0;
    try {
      count = reader.Read(path, seen, lines);
    } catch (const platform::SystemError& e) {
      ADD_FAILURE() << "read " << reads << ": " << e.what();
      failed = true;
    }
    EXPECT_GE(count, seen);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_TRUE(lines[k].ends_with(" line " + std::to_string(seen + k))) << lines[k];
    }
    seen = count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writing.join();
  EXPECT_EQ(outwaited, 0);
  EXPECT_EQ(ReadWhole(path).size(), static_cast<std::size_t>(kLines));

  LogWriter a, b;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(a.Append(path, "a", wait)) << i;
    EXPECT_FALSE(b.Append(path, "b", wait)) << i;
  }
  EXPECT_EQ(ReadWhole(path).size(), static_cast<std::size_t>(kLines + 20));
}

}  // namespace
}  // namespace quillet
