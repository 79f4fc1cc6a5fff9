#include "common/activity_log_reader.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"

namespace quillet {
namespace {

using platform::sharedfile::SharedFile;

[[noreturn]] void ThrowErrno() { throw platform::SystemError(platform::ErrnoToWinError(errno)); }

}  // namespace

LogReadLock::LogReadLock(const std::filesystem::path& log)
    : fd_(log_io::OpenLockFile(log, /*writer=*/false)) {
  if (fd_ < 0) return;
  if (!platform::sharedfile::LockWithin(fd_, LOCK_SH, kLogReaderWait)) {
    ::close(fd_);
    throw platform::SystemError(platform::ERROR_SHARING_VIOLATION);
  }
}

LogReadLock::~LogReadLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t LogReader::Read(const std::filesystem::path& path, std::size_t from,
                            std::vector<std::string>& lines) {
  lines.clear();
  const LogReadLock lock(path);
  SharedFile file = SharedFile::OpenRead(path);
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
    tail = log_io::ReadAt(file.fd(), last_line_offset_, size - last_line_offset_);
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
  const std::size_t unit = LogUnitSize(enc);
  const std::size_t n = tail.size() - tail.size() % unit;
  std::vector<LineRef> refs;
  std::size_t start = 0, i = 0;
  while (i < n) {
    const unsigned c = LogUnitAt(tail, i, enc);
    if (c == '\r' || c == '\n') {
      refs.push_back({start, i});
      i += (c == '\r' && i + unit < n && LogUnitAt(tail, i + unit, enc) == '\n') ? 2 * unit : unit;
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
                          LogUnitAt(tail, start - unit, enc) == '\r';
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
