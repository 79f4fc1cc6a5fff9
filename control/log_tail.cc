#include "control/log_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>

#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet::control {

namespace {

using platform::sharedfile::SharedFile;

// The size of the blocks the line count reads; small, so that a long log costs no memory.
constexpr std::size_t kCountBlock = 256 * 1024;
// The first guess of how much of the file's end holds the lines wanted, doubled until it does.
constexpr std::uint64_t kTailGuess = 64 * 1024;

[[noreturn]] void ThrowErrno() { throw platform::SystemError(platform::ErrnoToWinError(errno)); }

// Reads `length` bytes from `offset` into `out` (fewer at the end of the file).
void ReadAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out = log_io::ReadAt(fd, offset, length);
}

std::size_t UnitSize(LogEncoding encoding) {
  return encoding == LogEncoding::kUtf16LeBom || encoding == LogEncoding::kUtf16BeBom ? 2 : 1;
}

unsigned UnitAt(std::string_view text, std::size_t i, LogEncoding encoding) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  switch (encoding) {
    case LogEncoding::kUtf16LeBom:
      return byte(i) | (byte(i + 1) << 8);
    case LogEncoding::kUtf16BeBom:
      return (byte(i) << 8) | byte(i + 1);
    default:
      return byte(i);
  }
}

// Counts the line breaks of text read block by block; a CR LF split between two blocks counts
// once.
class BreakCounter {
 public:
  explicit BreakCounter(LogEncoding encoding) : encoding_(encoding) {}

  // `block` holds whole code units.
  void Add(std::string_view block) {
    if (block.empty()) return;
    if (UnitSize(encoding_) == 1) {
      AddBytes(reinterpret_cast<const unsigned char*>(block.data()), block.size());
      return;
    }
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      const unsigned c = UnitAt(block, i, encoding_);
      if (c == '\n') {
        if (!last_cr_) ++breaks_;
      } else if (c == '\r') {
        ++breaks_;
      }
      last_cr_ = c == '\r';
      last_was_break_ = c == '\r' || c == '\n';
    }
  }

  // A break is an LF, or a CR that no LF follows: breaks = LFs + CRs - CR LF pairs.
  void AddBytes(const unsigned char* p, std::size_t n) {
    std::size_t lf = 0, cr = 0, pairs = last_cr_ && p[0] == '\n' ? 1 : 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, each lane counting its matches (a match compares as -1), summed
    // before a lane can overflow: a long log is counted at memory speed.
    const __m128i lf_bytes = _mm_set1_epi8('\n'), cr_bytes = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    auto sum = [&zero](__m128i lanes) {
      const __m128i halves = _mm_sad_epu8(lanes, zero);
      return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
    };
    __m128i lf_lanes = zero, cr_lanes = zero, pair_lanes = zero;
    int rounds = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i is_lf = _mm_cmpeq_epi8(chunk, lf_bytes);
      const __m128i is_cr = _mm_cmpeq_epi8(chunk, cr_bytes);
      lf_lanes = _mm_sub_epi8(lf_lanes, is_lf);
      cr_lanes = _mm_sub_epi8(cr_lanes, is_cr);
      pair_lanes = _mm_sub_epi8(pair_lanes, _mm_and_si128(is_cr, _mm_srli_si128(is_lf, 1)));
      // A CR in the last byte pairs with an LF in the first byte after the chunk.
      if (p[i + 15] == '\r' && i + 16 < n && p[i + 16] == '\n') ++pairs;
      if (++rounds == 255) {
        lf += sum(lf_lanes);
        cr += sum(cr_lanes);
        pairs += sum(pair_lanes);
        lf_lanes = cr_lanes = pair_lanes = zero;
        rounds = 0;
      }
    }
    lf += sum(lf_lanes);
    cr += sum(cr_lanes);
    pairs += sum(pair_lanes);
#endif
    for (; i < n; ++i) {
      lf += p[i] == '\n';
      if (p[i] == '\r') {
        ++cr;
        pairs += i + 1 < n && p[i + 1] == '\n';
      }
    }
    breaks_ += lf + cr - pairs;
    last_cr_ = p[n - 1] == '\r';
    last_was_break_ = p[n - 1] == '\r' || p[n - 1] == '\n';
  }

  // Lines in what was added: every break ends one, and text after the last break is one more.
  std::size_t Lines(bool any_text) const {
    return breaks_ + (any_text && !last_was_break_ ? 1 : 0);
  }

 private:
  LogEncoding encoding_;
  std::size_t breaks_ = 0;
  bool last_cr_ = false;
  bool last_was_break_ = false;
};

struct LineRef {
  std::size_t begin, end;  // bytes of the text, without the break
};

// Splits `text` (whole code units) into lines as the counter counts them.
std::vector<LineRef> SplitLines(std::string_view text, LogEncoding encoding) {
  const std::size_t unit = UnitSize(encoding);
  std::vector<LineRef> refs;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const unsigned c = UnitAt(text, i, encoding);
    if (c == '\r' || c == '\n') {
      refs.push_back({start, i});
      const bool pair =
          c == '\r' && i + unit < text.size() && UnitAt(text, i + unit, encoding) == '\n';
      i += pair ? 2 * unit : unit;
      start = i;
    } else {
      i += unit;
    }
  }
  if (start < text.size()) refs.push_back({start, text.size()});
  return refs;
}

}  // namespace

std::size_t LogTail::Read(const std::filesystem::path& path, std::size_t from, std::size_t keep,
                          std::vector<std::string>& lines) {
  lines.clear();
  // Denying the service's writer while it loads, through the log's lock.
  const LogReadLock lock(path);
  SharedFile file = SharedFile::OpenRead(path);
  const int fd = file.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno();
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Where the lines to look at begin, and how many lines lie before that.
  Resume next;
  next.valid = true;
  next.dev = st.st_dev;
  next.ino = st.st_ino;
  std::uint64_t begin = 0;
  std::size_t lines_before = 0;
  std::string bytes;
  bool resumed = false;
  if (resume_.valid && st.st_dev == resume_.dev && st.st_ino == resume_.ino &&
      size >= resume_.last_line_offset + resume_.last_line_bytes.size() &&
      resume_.lines_before_last <= from) {
    ReadAt(fd, resume_.last_line_offset, resume_.last_line_bytes.size(), bytes);
    resumed = bytes == resume_.last_line_bytes;
  }
  if (resumed) {
    next.encoding = resume_.encoding;
    begin = resume_.last_line_offset;
    lines_before = resume_.lines_before_last;
  } else {
    ReadAt(fd, 0, std::min<std::uint64_t>(size, 3), bytes);
    next.encoding = DetectLogEncoding(bytes);
    // Until three bytes are there, a mark may still be on its way: read the next time afresh.
    next.valid = next.encoding != LogEncoding::kAnsi || size >= 3;
    begin = LogBomSize(next.encoding);
  }
  const LogEncoding encoding = next.encoding;
  const std::size_t unit = UnitSize(encoding);
  const std::uint64_t end = begin + (size - std::min(size, begin)) / unit * unit;

  // Count the lines from `begin` on, a block at a time.
  BreakCounter counter(encoding);
  for (std::uint64_t offset = begin; offset < end; offset += kCountBlock) {
    ReadAt(fd, offset, std::min<std::uint64_t>(kCountBlock, end - offset), bytes);
    bytes.resize(bytes.size() / unit * unit);
    counter.Add(bytes);
  }
  const std::size_t count = lines_before + counter.Lines(end > begin);
  const std::size_t first = count < from ? 0 : from;
  if (first < lines_before) {
    // Asked for lines before the resume point: read the file as a new one.
    resume_.valid = false;
    return Read(path, from, keep, lines);
  }
  const std::size_t wanted = std::min(count - first, keep);

  // The wanted lines, and the last line for the next read, from the file's end: a block large
  // enough to hold them whole. A block that starts inside the region may start inside a line,
  // so its first line does not count.
  std::size_t need = std::max<std::size_t>(wanted, count > lines_before ? 1 : 0);
  std::uint64_t block_start = end;
  std::vector<LineRef> refs;
  if (need > 0) {
    for (std::uint64_t guess = kTailGuess;; guess *= 2) {
      block_start = end - std::min(end - begin, guess / unit * unit);
      ReadAt(fd, block_start, end - block_start, bytes);
      refs = SplitLines(bytes, encoding);
      const std::size_t whole = block_start == begin ? refs.size() : refs.size() - 1;
      if (whole >= need || block_start == begin) break;
    }
    if (refs.size() > need) refs.erase(refs.begin(), refs.end() - need);
  }
  file.Close();

  for (std::size_t k = refs.size() - std::min(refs.size(), wanted); k < refs.size(); ++k) {
    lines.push_back(DecodeLogText(
        std::string_view(bytes).substr(refs[k].begin, refs[k].end - refs[k].begin), encoding));
  }

  if (refs.empty()) {
    next.last_line_offset = begin;
    next.lines_before_last = lines_before;
  } else {
    next.last_line_offset = block_start + refs.back().begin;
    next.lines_before_last = count - 1;
    next.last_line_bytes = bytes.substr(refs.back().begin);
  }
  resume_ = std::move(next);
  return count;
}

}  // namespace quillet::control
