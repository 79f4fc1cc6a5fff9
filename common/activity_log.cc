/*
 * Moves the activity log's text between UTF-8 and the encoding its byte-order mark selects, and
 * supplies the file primitives for reading the log and opening its lock file. Decoding and
 * encoding both run through one iconv loop that puts a question mark in place of input it cannot
 * convert and carries on, so a bad byte does not lose the rest of the line. The one-shot functions
 * open a conversion per call, while the encoder object keeps its descriptor, replacement text and
 * output buffer from one call to the next. Marks are neither added nor removed by the conversions;
 * callers skip them by the size given here.
 */
#include "common/activity_log.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/names.h"
#include "platform/locale/format_settings.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

// The UTF-16 names carry their byte order, so iconv writes no mark of its own into converted text.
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

// How many bytes of an input that iconv refused to skip: a whole UTF-8 sequence where it is
// one, else one code unit.
std::size_t SkipLength(const char* in, std::size_t in_left, const std::string& from) {
  // A lone trailing byte gives 1, so the skip never runs past the input.
  if (from == "UTF-16LE" || from == "UTF-16BE") return in_left >= 2 ? 2 : in_left;
  const auto b0 = static_cast<unsigned char>(*in);
  if (from != "UTF-8" || b0 < 0xC0) return 1;
  // The lead byte gives the expected length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // Counts just the continuation bytes really present, so a cut sequence does not swallow what
  // follows: E2 82 41 skips 2 and keeps the "A".
  std::size_t ok = 1;
  while (ok < len && ok < in_left && (static_cast<unsigned char>(in[ok]) & 0xC0) == 0x80) ++ok;
  return ok;
}

// The text "?" in `to`, which stands for what cannot be converted.
std::string QuestionMark(const std::string& to) {
  // Stays empty when iconv cannot open the target, and what cannot be converted is then dropped.
  // For UTF-16LE it is the two bytes 3F 00.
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
  // The descriptor may come from an earlier line, so it is put back to its initial state first.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string src(text);
  std::string out;
  char* in = src.data();
  std::size_t in_left = src.size();
  // Sized so that one pass is normally enough; the E2BIG branch below covers an output that still
  // does not fit.
  std::vector<char> buf(src.size() * 4 + 16);
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Output made before an error is kept, and iconv has already moved `in` and `in_left` past the
    // input it consumed.
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one character that cannot be converted.
    out += question;
    const std::size_t skip = SkipLength(in, in_left, from);
    in += skip;
    in_left -= skip;
    // The next character starts from the initial state, not from whatever the failed one left
    // behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// Converts `text` from one encoding to another; what cannot be converted becomes "?".
std::string Convert(std::string_view text, const std::string& from, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  // With no such conversion the bytes are passed through unchanged.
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
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter. A
    // 13-byte text takes one word here and five single bytes below.
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Call it straight after the failed system call, before anything else can change errno.
[[noreturn]] void ThrowErrno() { throw platform::SystemError(platform::ErrnoToWinError(errno)); }

}  // namespace

std::filesystem::path LogFileIn(const std::filesystem::path& folder) {
  return folder / std::string(kLogFileName);
}

std::filesystem::path LogLockFileOf(const std::filesystem::path& log) {
  return log.string() + ".lock";
}

std::size_t LogUnitSize(LogEncoding encoding) {
  return encoding == LogEncoding::kUtf16LeBom || encoding == LogEncoding::kUtf16BeBom ? 2 : 1;
}

// For UTF-16, byte i + 1 must exist as well. The bytes 00 0A give 0x000A in big-endian and 0x0A00
// in little-endian.
unsigned LogUnitAt(std::string_view text, std::size_t i, LogEncoding encoding) {
  if (LogUnitSize(encoding) == 1) return static_cast<unsigned char>(text[i]);
  const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
  return encoding == LogEncoding::kUtf16BeBom ? (a << 8 | b) : (b << 8 | a);
}

// A head shorter than a mark, even an empty one, does not match it and falls through to the code
// page.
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
  // Also true when the locale's code page bears this name; pure ASCII then needs no iconv call.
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

// What the encoder keeps between calls. The descriptor is owned here, and -1 means none is open.
struct LogTextEncoder::State {
  std::string to;  // iconv's name of the encoding
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::string question;
  bool ascii_as_is = false;  // ASCII text is the same bytes in `to`
  std::string encoded;

  ~State() { Close(); }
  void Close() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    // Marks it closed, so that Reset followed by the destructor does not close it twice.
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
      // Tried out rather than assumed from the name: the 127 characters 1 to 0x7F are converted
      // and compared. UTF-8 returns them unchanged; UTF-16 returns 254 bytes, so the shortcut
      // stays off.
      ascii_as_is = ConvertWith(cd, ascii, "UTF-8", question) == ascii;
    }
  }
};

LogTextEncoder::LogTextEncoder() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State to destroy it.
LogTextEncoder::~LogTextEncoder() = default;

// The result may be `utf8` itself rather than the buffer, so the argument must outlive the use of
// the result.
const std::string& LogTextEncoder::Encode(const std::string& utf8, LogEncoding encoding) {
  const std::string& name = IconvName(encoding);
  // A change of encoding, or of the locale's code page, reopens the conversion; one that failed to
  // open is tried again on each call.
  if (name != state_->to || state_->cd == reinterpret_cast<iconv_t>(-1)) state_->Reset(name);
  if (state_->cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  if (state_->ascii_as_is && IsAscii(utf8)) return utf8;
  state_->encoded = ConvertWith(state_->cd, utf8, "UTF-8", state_->question);
  return state_->encoded;
}

namespace log_io {

// Reads `length` bytes from `offset` (fewer at the end of the file).
std::string ReadAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread takes an explicit offset and leaves the descriptor's file position alone. It may
    // return less than asked, hence the loop.
    const ssize_t r =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowErrno();
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cuts off the zero filling when the file ended early.
  out.resize(got);
  return out;
}

// Opens without locking; the caller takes the lock on the descriptor and closes it.
int OpenLockFile(const std::filesystem::path& log, bool writer) {
  const std::filesystem::path path = LogLockFileOf(log);
  const int fd =
      ::open(path.c_str(),
             (writer ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // A directory or device under the lock's name is refused like a file that cannot be opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Whatever made it first, or the umask: nobody but its owner may open it, so nobody else can
  // hold it.
  if (writer && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace log_io

}  // namespace quillet
