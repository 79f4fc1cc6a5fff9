#include "common/activity_log.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/names.h"
#include "platform/locale/format_settings.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

using platform::sharedfile::SharedFile;

std::string IconvName(LogEncoding enc) {
  switch (enc) {
    case LogEncoding::kAnsi:
      return platform::locale::Current().code_page;
    case LogEncoding::kUtf8Bom:
      return "UTF-8";
    case LogEncoding::kUtf16LeBom:
      return "UTF-16LE";
    case LogEncoding::kUtf16BeBom:
      return "UTF-16BE";
  }
  return "UTF-8";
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

// Converts `text` from one encoding to another; what cannot be converted becomes "?".
std::string Convert(std::string_view text, const std::string& from, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string question;
  {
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
  }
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
  iconv_close(cd);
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

bool LogWriter::Append(const std::filesystem::path& path, std::string_view message,
                       std::chrono::milliseconds wait) {
  bool contended = false;
  SharedFile file = SharedFile::OpenWriteExclusive(path, false, wait, &contended);
  AppendTo(file, message);
  return contended;
}

void LogWriter::AppendTo(SharedFile& file, std::string_view message) {
  struct stat now {};
  if (::fstat(file.fd(), &now) != 0) return;
  std::string head(3, '\0');
  const ssize_t got = ::pread(file.fd(), head.data(), 3, 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const LogEncoding enc = DetectLogEncoding(head);
  const bool known_clean = now.st_dev == dev_ && now.st_ino == ino_ && now.st_size == size_;
  if (!known_clean && now.st_size > 0) {
    // A file this writer did not leave: check once that it is in the rewritten form.
    const std::string all = file.ReadAll();
    const std::size_t bom = LogBomSize(enc);
    std::string normalized;
    if (!Normalize(all.substr(bom), enc, normalized)) {
      if (::ftruncate(file.fd(), 0) != 0) return;
      file.Write(all.substr(0, bom) + normalized);
    }
  }
  const std::string line = DateTimeText(NowLocal()) + " " + std::string(message) + "\r\n";
  file.Write(EncodeLogText(line, enc));
  if (::fstat(file.fd(), &now) == 0) {
    dev_ = now.st_dev;
    ino_ = now.st_ino;
    size_ = now.st_size;
  }
}

std::size_t LogReader::Read(const std::filesystem::path& path, std::size_t from,
                            std::vector<std::string>& lines) {
  lines.clear();
  SharedFile file = SharedFile::OpenReadDenyWrite(path);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw platform::SystemError(platform::ErrnoToWinError(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Where to start: the last line of the previous read is parsed again (it may have grown, or a
  // CR may be followed by its LF now), unless the file is another one or was rewritten.
  std::uint64_t offset = 0;
  std::size_t index = 0;
  bool resume = valid_ && encoding_final_ && st.st_dev == dev_ && st.st_ino == ino_ &&
                size >= last_line_offset_ + last_line_bytes_.size();
  std::string tail;
  if (resume) {
    tail.resize(size - last_line_offset_);
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t r = ::pread(file.fd(), tail.data() + got, tail.size() - got,
                                static_cast<off_t>(last_line_offset_ + got));
      if (r < 0) throw platform::SystemError(platform::ErrnoToWinError(errno));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    tail.resize(got);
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
