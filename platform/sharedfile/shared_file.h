// Files opened with Windows-style sharing between processes, over advisory whole-file locks of the
// open file description (fcntl F_OFD_SETLK).
//
// A reader that denies writers holds a read lock for as long as the file is open; a writer holds
// a write lock while it writes. Only programs that open through this class honour the locks.
// Record locks rather than flock: a write lock needs the file open for writing, so a user who may
// only read a file (the page, an icon) can never make it look as if a writer held it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/win_error.h"

namespace platform::sharedfile {

// Takes the flock `op` (LOCK_SH or LOCK_EX) on `fd`, trying until `wait` has passed; true when it
// is held. For lock files of their own (the activity log's), which only their owner may open.
bool LockWithin(int fd, int op, std::chrono::milliseconds wait);

// Takes a whole-file record lock of the open file description (`type` F_RDLCK or F_WRLCK) on
// `fd`, trying until `wait` has passed; true when it is held.
bool RecordLockWithin(int fd, short type, std::chrono::milliseconds wait);

class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Opens an existing regular file for reading, sharing reads and refusing writers. Throws
  // SystemError: ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED when not readable,
  // ERROR_SHARING_VIOLATION when a writer holds it now.
  static SharedFile OpenReadDenyWrite(const std::filesystem::path& path);
  // Like OpenReadDenyWrite, but waits up to `wait` for a writer to finish.
  static SharedFile OpenReadDenyWrite(const std::filesystem::path& path,
                                      std::chrono::milliseconds wait);

  // Opens an existing regular file for reading without taking any lock. Throws as
  // OpenReadDenyWrite, without ERROR_SHARING_VIOLATION.
  static SharedFile OpenRead(const std::filesystem::path& path);

  // Takes over `fd`, a regular file open for reading (opened by the caller, for instance beneath a
  // folder with openat2), as OpenReadDenyWrite would have opened it: sharing reads and refusing
  // writers. The descriptor is closed on every path; throws ERROR_SHARING_VIOLATION when a writer
  // holds the file now.
  static SharedFile AdoptReadDenyWrite(int fd);

  // Opens for writing alone (created when missing), emptied when `truncate`, positioned at the end
  // otherwise. Waits up to `wait` for readers and writers to go; when they are still there after
  // that, the file is opened all the same and `*contended` is set (the lock is then not held).
  // Throws SystemError when the file cannot be opened at all.
  static SharedFile OpenWriteExclusive(const std::filesystem::path& path, bool truncate,
                                       std::chrono::milliseconds wait, bool* contended = nullptr);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t Size() const;
  // Reads up to n bytes at the current position; 0 at the end. Throws SystemError.
  std::size_t Read(void* buf, std::size_t n);
  // Reads the whole file from the start.
  std::string ReadAll();
  // Writes all bytes at the current position (at the end for an appending file). Throws.
  void Write(std::string_view bytes);
  void Sync();
  void Close() noexcept;

 private:
  explicit SharedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::sharedfile
