// The activity log QuilletServer.log: where it lies, how its lines are written and how they are
// read back. The service writes it (one line per event); the control panel reads it every two
// seconds. Both sides use the same encoding rules: a byte-order mark at the start of the file
// selects UTF-8, UTF-16LE or UTF-16BE; without one the text is in the code page of the locale.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace quillet {

// The log file in a program folder: `folder` / "QuilletServer.log".
std::filesystem::path LogFileIn(const std::filesystem::path& folder);

enum class LogEncoding { kAnsi, kUtf8Bom, kUtf16LeBom, kUtf16BeBom };

// The encoding the first bytes of a file select.
LogEncoding DetectLogEncoding(std::string_view head);
// The size of the byte-order mark of an encoding (0 for the code page).
std::size_t LogBomSize(LogEncoding encoding);

// How long a reader of the log waits for a line being written before it gives up.
inline constexpr std::chrono::milliseconds kLogReaderWait(250);

// Appends lines to the log file. One line at a time: the caller serialises (the service's log
// lock). The file stays open between lines. Its lock, which readers that deny writers need, is
// kept between lines too while nobody else has the file open; a background thread watches the
// file and gives the lock up the moment another program opens it, and until the last such
// program closed it every line locks the file for its write only. A file that was deleted or
// replaced is noticed by its identity at the path, one that another program changed by its size.
class LogWriter {
 public:
  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends the local general date-time text, a blank, `message` and CR LF, in the file's
  // encoding. A file this writer did not leave is first brought into the form a whole-file
  // rewrite would give (every line ending in CR LF); where only lines were added to what this
  // writer left, only those are looked at. Waits up to `wait` for a reader that holds the file,
  // then writes all the same, and then returns true (the reader still held it). Throws
  // platform::SystemError when the file cannot be opened or written.
  bool Append(const std::filesystem::path& path, std::string_view message,
              std::chrono::milliseconds wait);
  // Closes the file and forgets what the last write left (after the file was deleted).
  void Forget();

  // The lock Append and Forget take, for a caller that guards more of its own with it; it then
  // calls these while holding it.
  std::mutex& Mutex() { return mu_; }
  bool AppendLocked(const std::filesystem::path& path, std::string_view message,
                    std::chrono::milliseconds wait);
  void ForgetLocked();

 private:
  struct Converter;
  struct Watcher;
  void Open(const std::filesystem::path& path);
  void Watch();
  bool Lock(std::chrono::milliseconds wait);
  void Unlock();
  void OnEvents(const char* events, std::size_t size);
  void BringIntoForm(const struct stat& now);
  const std::string& Encode(const std::string& line);
  const std::string& DateText();

  // Guards everything below; the watch thread takes it too.
  std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = -1;      // after the last write; -1: unknown
  bool locked_ = false;  // this writer holds the file's lock
  int others_open_ = 0;  // opens of the file by others, less their closes, since it was watched
  LogEncoding encoding_ = LogEncoding::kAnsi;
  std::unique_ptr<Converter> converter_;
  // An inotify watch on the open file and its folder, read by the watch thread. A deletion or a
  // replacement by rename also drops the open file's link count, which each line sees in its
  // fstat; `moved_` covers a rename of the file or its folder away from the path.
  std::unique_ptr<Watcher> watcher_;
  int file_wd_ = -1;
  int folder_wd_ = -1;
  bool watched_ = false;  // the watches are on the open file and its folder
  bool moved_ = false;    // the watch saw the file or its folder renamed, or lost events
  // The date-time text of the last line's second, reused within that second.
  long long text_second_ = -1;
  std::string text_;
  std::string text_date_format_, text_time_format_;
  std::string line_;
  std::string encoded_;
};

// Reads the log file's lines as UTF-8, the file opened for reading while denying writers.
// Lines end at CR LF, CR or LF; a last line without a break counts as a line; an empty file has
// none. When the file is the one read last time and not shorter, only what was appended since
// is read, with the same result as reading it whole.
class LogReader {
 public:
  // Returns the file's line count now and puts its lines from index `from` on into `lines` (all
  // of them when the file has fewer than `from` lines). Throws platform::SystemError when the
  // file cannot be opened or read; the reader's state is then unchanged.
  std::size_t Read(const std::filesystem::path& path, std::size_t from,
                   std::vector<std::string>& lines);

 private:
  struct LineRef {
    std::size_t begin, end;  // bytes of the text, without the line break
  };

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool valid_ = false;
  bool encoding_final_ = false;
  LogEncoding encoding_ = LogEncoding::kAnsi;
  std::uint64_t last_line_offset_ = 0;  // where the file's last line begins
  std::size_t lines_before_last_ = 0;   // lines that end before that offset
  std::string last_line_bytes_;         // the bytes from that offset to the end, at the last read
};

// Converts log text (without its mark, whole code units) in `encoding` to UTF-8.
std::string DecodeLogText(std::string_view bytes, LogEncoding encoding);
// Converts UTF-8 text to `encoding`; a character the target cannot hold, or a byte that is not
// UTF-8, becomes "?".
std::string EncodeLogText(std::string_view utf8, LogEncoding encoding);

}  // namespace quillet
