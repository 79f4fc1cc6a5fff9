#include "common/activity_log.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/date_time.h"
#include "common/names.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

using platform::sharedfile::SharedFile;

const std::string& IconvName(LogEncoding enc) {
  static const std::string utf8 = "UTF-8", utf16le = "UTF-16LE", utf16be = "UTF-16BE";
  switch (enc) {
    case LogEncoding::kAnsi:
      return platform::locale::Current().code_page;
    case LogEncoding::kUtf8Bom:
      return utf8;
    case LogEncoding::kUtf16LeBom:
      return utf16le;
    case LogEncoding::kUtf16BeBom:
      return utf16be;
  }
  return utf8;
}

std::size_t UnitSize(LogEncoding enc) {
  return enc == LogEncoding::kUtf16LeBom || enc == LogEncoding::kUtf16BeBom ? 2 : 1;
}

// How many bytes of an input that iconv refused to skip: a whole UTF-8 sequence where it is
// one, else one code unit.
std::size_t SkipLength(const char* in, std::size_t in_left, const std::string& from) {
  if (from == "UTF-16LE" || from == "UTF-16BE") return in_left >= 2 ? 2 : in_left;
  const auto b0 = static_cast<unsigned char>(*in);
  if (from != "UTF-8" || b0 < 0xC0) return 1;
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::size_t ok = 1;
  while (ok < len && ok < in_left && (static_cast<unsigned char>(in[ok]) & 0xC0) == 0x80) ++ok;
  return ok;
}

// The text "?" in `to`, which stands for what cannot be converted.
std::string QuestionMark(const std::string& to) {
  std::string question;
  iconv_t q = iconv_open(to.c_str(), "UTF-8");
  if (q != reinterpret_cast<iconv_t>(-1)) {
    char mark = '?';
    char* in = &mark;
    std::size_t in_left = 1;
    char buf[8];
    char* o = buf;
    std::size_t o_left = sizeof buf;
    iconv(q, &in, &in_left, &o, &o_left);
    question.assign(buf, sizeof buf - o_left);
    iconv_close(q);
  }
  return question;
}

// Converts `text` through `cd` (from `from`); what cannot be converted becomes `question`.
std::string ConvertWith(iconv_t cd, std::string_view text, const std::string& from,
                        const std::string& question) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string src(text);
  std::string out;
  char* in = src.data();
  std::size_t in_left = src.size();
  std::vector<char> buf(src.size() * 4 + 16);
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one character that cannot be converted.
    out += question;
    const std::size_t skip = SkipLength(in, in_left, from);
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// Converts `text` from one encoding to another; what cannot be converted becomes "?".
std::string Convert(std::string_view text, const std::string& from, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out = ConvertWith(cd, text, from, QuestionMark(to));
  iconv_close(cd);
  return out;
}

bool IsAscii(std::string_view text) {
  // Eight bytes at a time: a log line is checked on every write.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// The size and link count of an open file. Asks for nothing else: a query of its times would
// make the file system give the next write a fine-grained time stamp, which costs that write
// an inode update of its own.
bool SizeAndLinks(int fd, struct stat& out) {
  struct statx sx;  // filled by the call
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &sx) != 0) return false;
  out.st_size = static_cast<off_t>(sx.stx_size);
  out.st_nlink = sx.stx_nlink;
  return true;
}

[[noreturn]] void ThrowErrno() { throw platform::SystemError(platform::ErrnoToWinError(errno)); }

void WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads `length` bytes from `offset` (fewer at the end of the file).
std::string ReadAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowErrno();
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Re-breaks the lines of `body` (without its mark) as a line-list rewrite would: CR, LF and
// CR LF all end a line, a last line without a break is kept, and every line gets CR LF. Works on
// whole code units. Returns true when the body already was in that form.
bool Normalize(const std::string& body, LogEncoding enc, std::string& out) {
  const std::size_t unit = UnitSize(enc);
  auto code = [&](std::size_t i) -> unsigned {
    if (unit == 1) return static_cast<unsigned char>(body[i]);
    const auto a = static_cast<unsigned char>(body[i]), b = static_cast<unsigned char>(body[i + 1]);
    return enc == LogEncoding::kUtf16BeBom ? (a << 8 | b) : (b << 8 | a);
  };
  const std::string crlf = unit == 1                         ? std::string("\r\n")
                           : enc == LogEncoding::kUtf16BeBom ? std::string("\0\r\0\n", 4)
                                                             : std::string("\r\0\n\0", 4);
  out.clear();
  bool clean = true;
  std::size_t start = 0, i = 0;
  const std::size_t n = body.size() - body.size() % unit;
  if (n != body.size()) clean = false;
  while (i < n) {
    const unsigned c = code(i);
    if (c == '\r' || c == '\n') {
      out.append(body, start, i - start);
      out += crlf;
      if (c == '\r' && i + unit < n && code(i + unit) == '\n') {
        i += 2 * unit;
      } else {
        clean = false;
        i += unit;
      }
      start = i;
    } else {
      i += unit;
    }
  }
  if (start < n) {
    out.append(body, start, n - start);
    out += crlf;
    clean = false;
  }
  return clean;
}

// The code unit at byte i of `text` (whole units only).
unsigned UnitAt(std::string_view text, std::size_t i, LogEncoding enc) {
  if (UnitSize(enc) == 1) return static_cast<unsigned char>(text[i]);
  const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
  return enc == LogEncoding::kUtf16BeBom ? (a << 8 | b) : (b << 8 | a);
}

}  // namespace

std::filesystem::path LogFileIn(const std::filesystem::path& folder) {
  return folder / std::string(kLogFileName);
}

LogEncoding DetectLogEncoding(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") return LogEncoding::kUtf8Bom;
  if (head.substr(0, 2) == "\xFF\xFE") return LogEncoding::kUtf16LeBom;
  if (head.substr(0, 2) == "\xFE\xFF") return LogEncoding::kUtf16BeBom;
  return LogEncoding::kAnsi;
}

std::size_t LogBomSize(LogEncoding encoding) {
  switch (encoding) {
    case LogEncoding::kUtf8Bom:
      return 3;
    case LogEncoding::kUtf16LeBom:
    case LogEncoding::kUtf16BeBom:
      return 2;
    case LogEncoding::kAnsi:
      return 0;
  }
  return 0;
}

std::string DecodeLogText(std::string_view bytes, LogEncoding encoding) {
  const std::string from = IconvName(encoding);
  if (from == "UTF-8") {
    bool ascii = true;
    for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(bytes);
  }
  return Convert(bytes, from, "UTF-8");
}

std::string EncodeLogText(std::string_view utf8, LogEncoding encoding) {
  return Convert(utf8, "UTF-8", IconvName(encoding));
}

// The conversion of lines into the file's encoding, kept open for the next line.
struct LogWriter::Converter {
  std::string to;  // iconv's name of the encoding
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::string question;
  bool ascii_as_is = false;  // ASCII text is the same bytes in `to`

  ~Converter() { Close(); }
  void Close() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    cd = reinterpret_cast<iconv_t>(-1);
  }
  void Reset(const std::string& name) {
    Close();
    to = name;
    cd = iconv_open(to.c_str(), "UTF-8");
    question = QuestionMark(to);
    ascii_as_is = false;
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      std::string ascii;
      for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
      ascii_as_is = ConvertWith(cd, ascii, "UTF-8", question) == ascii;
    }
  }
};

// The thread that reads the watch's events, and what stops it.
struct LogWriter::Watcher {
  int inotify_fd = -1;
  int wake_fd = -1;      // an eventfd: written to stop the thread
  bool running = false;  // under the writer's lock: the thread still reads events
  std::thread thread;

  ~Watcher() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

LogWriter::LogWriter() : converter_(std::make_unique<Converter>()) {}

LogWriter::~LogWriter() {
  watcher_.reset();  // joins the thread, which may be waiting for the lock
  std::lock_guard lock(mu_);
  ForgetLocked();
}

void LogWriter::Forget() {
  std::lock_guard lock(mu_);
  ForgetLocked();
}

void LogWriter::ForgetLocked() {
  if (watcher_) {
    if (file_wd_ >= 0) ::inotify_rm_watch(watcher_->inotify_fd, file_wd_);
    if (folder_wd_ >= 0) ::inotify_rm_watch(watcher_->inotify_fd, folder_wd_);
  }
  file_wd_ = folder_wd_ = -1;
  watched_ = false;
  if (fd_ >= 0) ::close(fd_);  // gives up the lock with it
  fd_ = -1;
  locked_ = false;
  size_ = -1;
}

void LogWriter::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) ThrowErrno();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    ThrowErrno();
  }
  fd_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = -1;
  Watch();
}

// Watches the open file and its folder, starting the watch thread on first use. The watches go
// by the path, so they count only when the path still names the open file once they are in
// place; else lines check the path until the next open. The file was opened before its watch
// was placed, so this writer's own open is not among the opens the watch counts.
void LogWriter::Watch() {
  watched_ = false;
  moved_ = false;
  others_open_ = 0;
  if (!watcher_) {
    auto w = std::make_unique<Watcher>();
    w->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (w->inotify_fd < 0 || w->wake_fd < 0) return;
    // The thread takes no signals: they stay with the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      w->thread = std::thread([this, self = w.get()] {
        const int ifd = self->inotify_fd, wfd = self->wake_fd;
        struct pollfd fds[2] = {{ifd, POLLIN, 0}, {wfd, POLLIN, 0}};
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if (fds[1].revents != 0) return;
          const ssize_t n = ::read(ifd, buf, sizeof buf);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) break;
          OnEvents(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mu_);
        self->running = false;
        Unlock();
      });
      w->running = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!w->running) return;
    watcher_ = std::move(w);
  }
  const int ifd = watcher_->inotify_fd;
  if (file_wd_ >= 0) ::inotify_rm_watch(ifd, file_wd_);
  if (folder_wd_ >= 0) ::inotify_rm_watch(ifd, folder_wd_);
  file_wd_ = ::inotify_add_watch(
      ifd, path_.c_str(),
      IN_OPEN | IN_CLOSE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
  folder_wd_ = ::inotify_add_watch(ifd, path_.parent_path().c_str(),
                                   IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
  struct stat st {};
  watched_ = file_wd_ >= 0 && folder_wd_ >= 0 && ::stat(path_.c_str(), &st) == 0 &&
             st.st_dev == dev_ && st.st_ino == ino_;
}

// On the watch thread: counts the opens and closes of the file by others and notes renames,
// and gives up the lock the moment someone else may want it. Events of earlier watches are
// left aside.
void LogWriter::OnEvents(const char* events, std::size_t size) {
  std::lock_guard lock(mu_);
  bool opened = false;
  for (std::size_t i = 0; i < size;) {
    const auto* ev = reinterpret_cast<const struct inotify_event*>(events + i);
    i += sizeof(struct inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      // Lost events: opens may be among them. Lines lock for their write only until a close.
      moved_ = true;
      if (others_open_ == 0) others_open_ = 1;
      continue;
    }
    if (ev->wd == file_wd_) {
      if (ev->mask & IN_OPEN) {
        ++others_open_;
        opened = true;
      }
      if ((ev->mask & IN_CLOSE) && others_open_ > 0) --others_open_;
      if (ev->mask & (IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF)) moved_ = true;
    } else if (ev->wd == folder_wd_) {
      if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) moved_ = true;
    } else {
      continue;
    }
    if (ev->mask & IN_IGNORED) watched_ = false;  // the watch itself is gone
  }
  if (opened || others_open_ > 0 || moved_ || !watched_) Unlock();
}

// Takes the file's lock, which it may still hold from the last line, within `wait`; false when
// a reader still holds the file then.
bool LogWriter::Lock(std::chrono::milliseconds wait) {
  if (locked_) return true;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // Another writer that keeps the lock between lines gives it up while someone else has the
    // file open: this one opens it once more for the time it waits.
    const int poke = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    locked_ = platform::sharedfile::LockWithin(fd_, LOCK_EX, wait);
    if (poke >= 0) ::close(poke);
  } else {
    locked_ = true;
  }
  return locked_;
}

void LogWriter::Unlock() {
  if (locked_) ::flock(fd_, LOCK_UN);
  locked_ = false;
}

// The local general date-time text of now. Within one second it only changes with the format
// settings, except at midnight, where the millisecond decides whether the time is shown.
const std::string& LogWriter::DateText() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const long long second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const platform::locale::FormatSettings& fs = platform::locale::Current();
  if (second != text_second_ || fs.short_date_format != text_date_format_ ||
      fs.long_time_format != text_time_format_) {
    const LocalDateTime dt = ToLocalDateTime(now);
    text_ = DateTimeText(dt, fs);
    text_second_ = dt.hour == 0 && dt.minute == 0 && dt.second == 0 ? -1 : second;
    text_date_format_ = fs.short_date_format;
    text_time_format_ = fs.long_time_format;
  }
  return text_;
}

// Brings a file that changed since this writer's last line into the rewritten form. Lines added
// behind what this writer left are all that needs looking at: that part ended in CR LF.
void LogWriter::BringIntoForm(const struct stat& now) {
  encoding_ = DetectLogEncoding(ReadAt(fd_, 0, 3));
  if (now.st_size == 0) return;
  const auto bom = static_cast<off_t>(LogBomSize(encoding_));
  const bool appended = size_ >= bom && size_ > 0 && now.st_size > size_;
  const off_t from = appended ? size_ : bom;
  const std::string body =
      ReadAt(fd_, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(now.st_size - from));
  std::string normalized;
  if (Normalize(body, encoding_, normalized)) return;
  if (::ftruncate(fd_, from) != 0) ThrowErrno();
  WriteAll(fd_, normalized);  // appending: lands at `from`
}

const std::string& LogWriter::Encode(const std::string& line) {
  const std::string& name = IconvName(encoding_);
  if (name != converter_->to || converter_->cd == reinterpret_cast<iconv_t>(-1)) {
    converter_->Reset(name);
  }
  if (converter_->ascii_as_is && IsAscii(line)) return line;
  if (converter_->cd == reinterpret_cast<iconv_t>(-1)) return line;
  encoded_ = ConvertWith(converter_->cd, line, "UTF-8", converter_->question);
  return encoded_;
}

bool LogWriter::Append(const std::filesystem::path& path, std::string_view message,
                       std::chrono::milliseconds wait) {
  std::lock_guard guard(mu_);
  return AppendLocked(path, message, wait);
}

bool LogWriter::AppendLocked(const std::filesystem::path& path, std::string_view message,
                             std::chrono::milliseconds wait) {
  // The panel reads while denying writers; the line waits for it, then is written all the same.
  // Under the lock the writer learns whether the open file is still the one at the path (a file
  // deleted or replaced since the last line is left behind, and the line goes to the file now at
  // the path) and whether another program changed its size: from the open file's link count and
  // size, and from one stat of the path when the watch saw a rename or does not hold.
  if (fd_ >= 0 && path.native() != path_.native()) ForgetLocked();
  bool fresh = false;
  if (fd_ < 0) {
    Open(path);
    fresh = true;
  }
  bool locked = Lock(wait);
  struct stat now;  // only its size and link count are used
  if (!SizeAndLinks(fd_, now)) {
    Unlock();
    ThrowErrno();
  }
  if (!fresh && (now.st_nlink == 0 || moved_ || !watched_)) {
    struct stat at {};
    if (now.st_nlink == 0 || ::stat(path.c_str(), &at) != 0 || at.st_dev != dev_ ||
        at.st_ino != ino_) {
      ForgetLocked();
      Open(path);
      locked = Lock(wait);
      if (!SizeAndLinks(fd_, now)) {
        Unlock();
        ThrowErrno();
      }
    } else if (watched_) {
      moved_ = false;  // the path still names the open file
    }
  }
  try {
    if (now.st_size != size_) BringIntoForm(now);
    line_.assign(DateText());
    line_ += ' ';
    line_.append(message);
    line_ += "\r\n";
    const std::string& bytes = Encode(line_);
    if (size_ < 0 || now.st_size != size_) {
      struct stat st {};
      if (!SizeAndLinks(fd_, st)) ThrowErrno();
      size_ = st.st_size;
    }
    WriteAll(fd_, bytes);
    // Appended under the lock: the file now ends where this line does.
    size_ += static_cast<off_t>(bytes.size());
  } catch (...) {
    size_ = -1;
    Unlock();
    throw;
  }
  // Kept for the next line while nobody else has the file open and the watch stands guard.
  const bool keep = watcher_ && watcher_->running && watched_ && !moved_ && others_open_ == 0;
  if (!keep) Unlock();
  return !locked;
}

std::size_t LogReader::Read(const std::filesystem::path& path, std::size_t from,
                            std::vector<std::string>& lines) {
  lines.clear();
  SharedFile file = SharedFile::OpenReadDenyWrite(path, kLogReaderWait);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) ThrowErrno();
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Where to start: the last line of the previous read is parsed again (it may have grown, or a
  // CR may be followed by its LF now), unless the file is another one or was rewritten.
  std::uint64_t offset = 0;
  std::size_t index = 0;
  bool resume = valid_ && encoding_final_ && st.st_dev == dev_ && st.st_ino == ino_ &&
                size >= last_line_offset_ + last_line_bytes_.size();
  std::string tail;
  if (resume) {
    tail = ReadAt(file.fd(), last_line_offset_, size - last_line_offset_);
    resume = tail.compare(0, last_line_bytes_.size(), last_line_bytes_) == 0;
  }
  LogEncoding enc = encoding_;
  if (resume) {
    offset = last_line_offset_;
    index = lines_before_last_;
  } else {
    tail = file.ReadAll();
    enc = DetectLogEncoding(tail);
    // Until three bytes are there, a mark may still be on its way.
    encoding_final_ = enc != LogEncoding::kAnsi || tail.size() >= 3;
    offset = LogBomSize(enc);
    tail.erase(0, offset);
  }
  file.Close();

  // Split into lines of whole code units.
  const std::size_t unit = UnitSize(enc);
  const std::size_t n = tail.size() - tail.size() % unit;
  std::vector<LineRef> refs;
  std::size_t start = 0, i = 0;
  while (i < n) {
    const unsigned c = UnitAt(tail, i, enc);
    if (c == '\r' || c == '\n') {
      refs.push_back({start, i});
      i += (c == '\r' && i + unit < n && UnitAt(tail, i + unit, enc) == '\n') ? 2 * unit : unit;
      start = i;
    } else {
      i += unit;
    }
  }
  if (start < n) refs.push_back({start, n});

  const std::size_t count = index + refs.size();
  const std::size_t first = count < from ? 0 : from;
  if (first < index) {
    // The caller wants lines this read did not parse again: read the whole file.
    valid_ = false;
    return Read(path, from, lines);
  }
  for (std::size_t k = first - index; k < refs.size(); ++k) {
    lines.push_back(DecodeLogText(
        std::string_view(tail).substr(refs[k].begin, refs[k].end - refs[k].begin), enc));
  }

  // Remember where the last line begins for the next read.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  encoding_ = enc;
  valid_ = true;
  // The last line is parsed again next time unless it ends in LF (it can then no longer change);
  // a lone CR may still be followed by its LF, and a half code unit may still be completed.
  std::size_t last_begin = tail.size();
  std::size_t before = count;
  const bool ends_in_cr = !refs.empty() && start >= unit && start == refs.back().end + unit &&
                          UnitAt(tail, start - unit, enc) == '\r';
  if (start < n) {
    last_begin = start;
    before = count - 1;
  } else if (ends_in_cr) {
    last_begin = refs.back().begin;
    before = count - 1;
  } else if (start < tail.size()) {
    last_begin = start;  // half a code unit
  }
  lines_before_last_ = before;
  last_line_offset_ = offset + last_begin;
  last_line_bytes_ = tail.substr(last_begin);
  return count;
}

}  // namespace quillet
