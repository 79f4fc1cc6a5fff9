// The log view's reader against the activity log's own whole-file reader: the same line count
// and the same newest lines, in every encoding, with every kind of line break, across the block
// boundaries of its count and of its read from the end, and as the file grows between reads.
#include "control/log_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "tests/support/temp_root.h"

namespace quillet::control {
namespace {

namespace fs = std::filesystem;

struct Encoding {
  const char* name;
  LogEncoding encoding;
  std::string mark;
};

const Encoding kEncodings[] = {
    {"code page", LogEncoding::kAnsi, ""},
    {"UTF-8", LogEncoding::kUtf8Bom, "\xEF\xBB\xBF"},
    {"UTF-16LE", LogEncoding::kUtf16LeBom, "\xFF\xFE"},
    {"UTF-16BE", LogEncoding::kUtf16BeBom, "\xFE\xFF"},
};

void Append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// What the view's reader must give: the whole-file reader's lines from `from`, the last `keep`.
std::size_t Expected(const fs::path& path, std::size_t from, std::size_t keep,
                     std::vector<std::string>& lines) {
  LogReader whole;
  const std::size_t count = whole.Read(path, from, lines);
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - keep);
  return count;
}

class LogTailTest : public ::testing::Test {
 protected:
  fs::path Log() const { return machine_.path() / "QuilletServer.log"; }

  // Reads with `tail` and checks it against the whole-file reader.
  void ExpectSameAsWholeRead(LogTail& tail, std::size_t from, std::size_t keep,
                             const std::string& where) {
    SCOPED_TRACE(where + ", from " + std::to_string(from) + ", keep " + std::to_string(keep));
    std::vector<std::string> expected, got;
    const std::size_t expected_count = Expected(Log(), from, keep, expected);
    EXPECT_EQ(tail.Read(Log(), from, keep, got), expected_count);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
  }

  quillet::testing::TempRoot machine_;
};

TEST_F(LogTailTest, EveryKindOfBreakInEveryEncoding) {
  const std::string texts[] = {
      "",
      "one line without a break",
      "A\r\nB\r\nC\r\n",
      "A\nB\rC\r\nD",
      "\r\n\r\n\n\r",
      "Übertragung gestartet\r\nScan complete\r\n",
  };
  for (const Encoding& e : kEncodings) {
    for (const std::string& text : texts) {
      for (std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{5000}}) {
        fs::remove(Log());
        Append(Log(), e.mark + EncodeLogText(text, e.encoding));
        LogTail tail;
        ExpectSameAsWholeRead(tail, 0, keep, std::string(e.name) + " \"" + text + "\"");
      }
    }
  }
}

// A long log, grown in steps whose ends fall between a CR and its LF, inside a line and on the
// block boundaries of the reader; each step read by the same reader, which resumes where it was.
TEST_F(LogTailTest, AGrowingLogReadFromWhereTheLastReadEnded) {
  for (const Encoding& e : kEncodings) {
    SCOPED_TRACE(e.name);
    fs::remove(Log());
    std::string text;
    for (int i = 0; i < 30000; ++i) {
      text += "19.12.2025 10:00:00 request " + std::to_string(i) + std::string(i % 37, 'x');
      text += i % 101 == 0 ? "\r" : i % 103 == 0 ? "\n" : "\r\n";
    }
    const std::string bytes = e.mark + EncodeLogText(text, e.encoding);
    const std::size_t unit =
        e.encoding == LogEncoding::kUtf16LeBom || e.encoding == LogEncoding::kUtf16BeBom ? 2 : 1;
    // Cut points: after a CR of a CR LF, inside a line, exactly at 64 KiB and 256 KiB past the
    // mark, and the end.
    std::vector<std::size_t> cuts;
    const std::size_t first_crlf =
        bytes.find(unit == 1 ? "\r\n" : std::string("\r\0\n", 3), e.mark.size());
    cuts.push_back(first_crlf + unit);
    cuts.push_back(e.mark.size() + 65536 + 7 * unit);
    cuts.push_back(e.mark.size() + 262144);
    cuts.push_back(bytes.size() / 2 / unit * unit + e.mark.size() % unit);
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    LogTail tail;
    std::size_t written = 0, shown = 0;
    for (std::size_t cut : cuts) {
      Append(Log(), bytes.substr(written, cut - written));
      written = cut;
      std::vector<std::string> ignored;
      const std::size_t count = Expected(Log(), 0, 0, ignored);
      // As the view reads: from what it showed, the newest 5000 at most.
      ExpectSameAsWholeRead(tail, shown, 5000, "cut at " + std::to_string(cut));
      shown = count;
    }
    // Asked again for lines it read before, it reads them again.
    ExpectSameAsWholeRead(tail, 10, 3, "lines before the last read");
  }
}

TEST_F(LogTailTest, AReplacedOrShortenedFileIsReadAfresh) {
  Append(Log(), "A\r\nB\r\nC\r\n");
  LogTail tail;
  ExpectSameAsWholeRead(tail, 0, 5000, "first");
  // Rewritten in place with other lines of the same length.
  fs::remove(Log());
  Append(Log(), "X\r\nY\r\nZ\r\nW\r\n");
  ExpectSameAsWholeRead(tail, 3, 5000, "rewritten");
  std::ofstream(Log(), std::ios::binary | std::ios::trunc) << "P\r\n";
  ExpectSameAsWholeRead(tail, 4, 5000, "shortened");
  std::ofstream(Log(), std::ios::binary | std::ios::trunc);
  ExpectSameAsWholeRead(tail, 1, 5000, "emptied");
}

}  // namespace
}  // namespace quillet::control
