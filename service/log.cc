#include "service/log.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/names.h"
#include "common/program_folder.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"

namespace quillet {
namespace {

using platform::sharedfile::SharedFile;

// How long a line waits for a reader (the control panel loads the file while denying writers)
// before it is written all the same.
constexpr std::chrono::milliseconds kWriterWait(2000);

enum class Encoding { kAnsi, kUtf8Bom, kUtf16LeBom, kUtf16BeBom };

// The log lock, and what the last write left: while the file is the same one at the same size,
// it is known to end in CR LF with only CR LF line breaks, so a line can simply be appended.
struct LogState {
  std::mutex mu;
  // The last line waited its full time for a reader that still held the file: until a line
  // finds the file free again, lines are written without waiting for that reader once more.
  bool reader_outwaited = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
};

LogState& State() {
  static LogState state;
  return state;
}

// Converts UTF-8 text to `to`; a character the target cannot hold, or a byte that is not
// UTF-8, becomes "?".
std::string Convert(std::string_view utf8, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string out;
  std::string question;
  {
    // "?" in the target encoding.
    char q = '?';
    char* in = &q;
    size_t in_left = 1;
    char buf[8];
    char* o = buf;
    size_t o_left = sizeof buf;
    iconv(cd, &in, &in_left, &o, &o_left);
    question.assign(buf, sizeof buf - o_left);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  std::string src(utf8);
  char* in = src.data();
  size_t in_left = src.size();
  std::vector<char> buf(src.size() * 4 + 16);
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip one character (a whole UTF-8 sequence when it is one).
    out += question;
    std::size_t skip = 1;
    const auto b0 = static_cast<unsigned char>(*in);
    if (errno == EILSEQ && b0 >= 0xC0) {
      const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      std::size_t ok = 1;
      while (ok < len && ok < in_left && (static_cast<unsigned char>(in[ok]) & 0xC0) == 0x80) ++ok;
      skip = ok;
    }
    in += skip;
    in_left -= skip;
  }
  iconv_close(cd);
  return out;
}

std::string EncodeLine(std::string_view utf8, Encoding enc) {
  switch (enc) {
    case Encoding::kAnsi:
      return Convert(utf8, platform::locale::Current().code_page);
    case Encoding::kUtf8Bom:
      return Convert(utf8, "UTF-8");
    case Encoding::kUtf16LeBom:
      return Convert(utf8, "UTF-16LE");
    case Encoding::kUtf16BeBom:
      return Convert(utf8, "UTF-16BE");
  }
  return std::string(utf8);
}

Encoding Detect(const std::string& head) {
  if (head.size() >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0) return Encoding::kUtf8Bom;
  if (head.size() >= 2 && head.compare(0, 2, "\xFF\xFE") == 0) return Encoding::kUtf16LeBom;
  if (head.size() >= 2 && head.compare(0, 2, "\xFE\xFF") == 0) return Encoding::kUtf16BeBom;
  return Encoding::kAnsi;
}

std::size_t BomSize(Encoding enc) {
  switch (enc) {
    case Encoding::kUtf8Bom:
      return 3;
    case Encoding::kUtf16LeBom:
    case Encoding::kUtf16BeBom:
      return 2;
    case Encoding::kAnsi:
      return 0;
  }
  return 0;
}

// Re-breaks the lines of `body` (without its mark) as a line-list rewrite would: CR, LF and
// CR LF all end a line, a last line without a break is kept, and every line gets CR LF. Works on
// code units of `unit` bytes. Returns true when the body already was in that form.
bool Normalize(const std::string& body, std::size_t unit, Encoding enc, std::string& out) {
  auto code = [&](std::size_t i) -> unsigned {
    if (unit == 1) return static_cast<unsigned char>(body[i]);
    const auto a = static_cast<unsigned char>(body[i]), b = static_cast<unsigned char>(body[i + 1]);
    return enc == Encoding::kUtf16BeBom ? (a << 8 | b) : (b << 8 | a);
  };
  const std::string crlf = unit == 1                      ? std::string("\r\n")
                           : enc == Encoding::kUtf16BeBom ? std::string("\0\r\0\n", 4)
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

void Append(SharedFile& file, std::string_view message) {
  LogState& st = State();
  struct stat now {};
  if (::fstat(file.fd(), &now) != 0) return;
  std::string head;
  head.resize(3);
  const ssize_t got = ::pread(file.fd(), head.data(), 3, 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const Encoding enc = Detect(head);
  const bool known_clean = now.st_dev == st.dev && now.st_ino == st.ino && now.st_size == st.size;
  if (!known_clean && now.st_size > 0) {
    // A file this process did not leave: check once that it is in the rewritten form.
    std::string all = file.ReadAll();
    const std::size_t bom = BomSize(enc);
    const std::size_t unit = (enc == Encoding::kUtf16LeBom || enc == Encoding::kUtf16BeBom) ? 2 : 1;
    std::string normalized;
    if (!Normalize(all.substr(bom), unit, enc, normalized)) {
      if (::ftruncate(file.fd(), 0) != 0) return;
      file.Write(all.substr(0, bom) + normalized);
    }
  }
  const std::string line = DateTimeText(NowLocal()) + " " + std::string(message) + "\r\n";
  file.Write(EncodeLine(line, enc));
  if (::fstat(file.fd(), &now) == 0) {
    st.dev = now.st_dev;
    st.ino = now.st_ino;
    st.size = now.st_size;
  }
}

}  // namespace

std::filesystem::path LogFilePath() { return ProgramFolder() / std::string(kLogFileName); }

void WriteLog(std::string_view message) noexcept {
  try {
    // A line's wait counts from its call, its turn behind other lines included: lines that pile
    // up behind a held file do not each wait in turn.
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    LogState& st = State();
    std::lock_guard lock(st.mu);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (wait.count() < 0 || st.reader_outwaited) wait = std::chrono::milliseconds(0);
    bool contended = false;
    SharedFile file = SharedFile::OpenWriteExclusive(LogFilePath(), false, wait, &contended);
    st.reader_outwaited = contended;
    Append(file, message);
  } catch (...) {
    // The log never fails its caller; a line that cannot be written is dropped.
  }
}

void DeleteLogFile() noexcept {
  LogState& st = State();
  std::lock_guard lock(st.mu);
  std::error_code ec;
  std::filesystem::remove(LogFilePath(), ec);
  st.size = -1;
}

}  // namespace quillet
