/*
 * Keeps each document as a folder under root_ with numbered JPEG pages, an "owner" file and a
 * "last-page" counter. There is no index: the folders and their times are the whole state, so
 * counting, numbering and expiry read the directory again each time. File contents go through
 * WriteAtomically, directly or by way of the bytes and copy helpers. Methods that create, number
 * or remove hold mutex_; Use and Page take no lock, because AddPage and RemovePage call them with
 * it held. Create needs the root folder that Prepare makes.
 */
#include "service/documents/document_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace quillet::documents {
namespace fs = std::filesystem;

namespace {

// Closes its descriptor on every way out of a scope, exceptions included. Copying is deleted
// because two owners would close the same number twice. Release leaves -1 behind, which the
// destructor skips.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An exhausted quota counts as full, just as a full disk does; any other error leaves the flag
// false.
[[noreturn]] void Fail(const std::string& what, int error) {
  throw StorageError(what + ": " + std::strerror(error), error == ENOSPC || error == EDQUOT);
}

}  // namespace

void WriteAll(int fd, const char* data, std::size_t size, const std::string& what) {
  // write may take fewer bytes than offered: of 10 bytes with 4 taken, data moves on by 4 and the
  // next round offers the other 6. A call interrupted by a signal is simply repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write " + what, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool WriteAtomically(const fs::path& to, bool exclusive, const std::function<void(int fd)>& fill) {
  unsigned char r[8];
  if (getrandom(r, sizeof r, 0) != sizeof r) Fail("no random source", errno);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                r[5]);
  // For "3.jpg" this gives a name like ".3.jpg.0a1b2c3d4e5f.part". The leading dot and the ending
  // keep a half-written file from being counted by IsPageName or matched by the "3." prefix in
  // RemovePage.
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + "." + suffix + ".part");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) Fail("cannot create a file in " + to.parent_path().string(), errno);
  try {
    fill(fd.get());
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0) Fail("cannot write " + to.filename().string(), errno);
    // Closed by hand because close can still report a write error, which the destructor would
    // drop. Release comes first so that the descriptor is not closed a second time.
    if (::close(fd.Release()) != 0) Fail("cannot write " + to.filename().string(), errno);
    if (exclusive) {
      // The kernel checks for the name and renames in one step, so of two writers racing for the
      // same name only one gets it. Looking first and renaming afterwards would leave a gap
      // between the two.
      if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
          ::unlink(temp.c_str());
          return false;
        }
        // File systems without the flag (some network shares): a hard link never replaces.
        if (errno != EINVAL && errno != ENOSYS) Fail("cannot rename " + temp.string(), errno);
        if (::link(temp.c_str(), to.c_str()) != 0) {
          // Saved first, since the unlink below may overwrite errno.
          const int e = errno;
          ::unlink(temp.c_str());
          if (e == EEXIST) return false;
          Fail("cannot name " + to.string(), e);
        }
        ::unlink(temp.c_str());
      }
    } else if (::rename(temp.c_str(), to.c_str()) != 0) {
      Fail("cannot rename " + temp.string(), errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself is durable once the folder is synced.
  Fd dir(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is ignored: the file already stands complete under its final name.
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

namespace {

bool IsPageName(const std::string& name, int* n) {
  if (name.size() < 5 || !name.ends_with(".jpg")) return false;
  const std::string digits = name.substr(0, name.size() - 4);
  // At most six digits, so stoi below cannot overflow an int.
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *n = std::stoi(digits);
  return true;
}

}  // namespace

std::string NewDocumentId() {
  unsigned char r[16];
  std::size_t got = 0;
  // Asks again for whatever is still lacking, so a short read never leaves part of the id
  // unfilled.
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : r) {
    // High half first: the byte 0x3f becomes "3f", and 16 bytes give the 32 digits that
    // IsDocumentId asks for.
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

bool IsDocumentId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool WriteFileAtomically(const fs::path& to, std::string_view bytes, bool exclusive) {
  return WriteAtomically(to, exclusive,
                         [&](int fd) { WriteAll(fd, bytes.data(), bytes.size(), to.filename()); });
}

bool CopyFileAtomically(const fs::path& from, const fs::path& to, bool exclusive) {
  // The source is opened before the target is begun, so a missing source leaves no hidden file
  // behind.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) Fail("cannot open " + from.filename().string(), errno);
  return WriteAtomically(to, exclusive, [&](int fd) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("cannot read " + from.filename().string(), errno);
      }
      if (n == 0) break;
      WriteAll(fd, buffer, static_cast<std::size_t>(n), to.filename());
    }
  });
}

DocumentStore::DocumentStore(fs::path root, std::chrono::seconds keep)
    : root_(std::move(root)), keep_(keep) {}

void DocumentStore::Prepare() {
  std::error_code ec;
  fs::create_directories(root_, ec);
  // Set after the creation, so that a root which existed before is narrowed to 0700 too.
  fs::permissions(root_, fs::perms::owner_all, ec);
  RemoveExpired();
}

fs::path DocumentStore::Folder(std::string_view id) const { return root_ / std::string(id); }

std::optional<std::string> DocumentStore::Create(std::string_view owner, std::size_t limit) {
  std::lock_guard lock(mutex_);
  // The owner's address lies in each of its documents; counting them reads one small file per
  // document, and there are few.
  std::size_t held = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    if (!IsDocumentId(entry.path().filename().string())) continue;
    std::ifstream in(entry.path() / "owner");
    std::string who;
    std::getline(in, who);
    // held grows only on a match. With a limit of 20, a client holding 19 gets one more, and the
    // twentieth match ends the search with a refusal.
    if (who == owner && ++held >= limit) return std::nullopt;
  }
  const std::string id = NewDocumentId();
  // mkdir fails on a name that exists, so a new document never takes over another's folder, and
  // the mode applies from the start.
  if (::mkdir(Folder(id).c_str(), 0700) != 0) Fail("cannot create a document", errno);
  try {
    WriteFileAtomically(Folder(id) / "owner", owner);
  } catch (...) {
    fs::remove_all(Folder(id), ec);
    throw;
  }
  return id;
}

bool DocumentStore::Use(std::string_view id) {
  // The id becomes a path component, so its form is checked before it touches the file system:
  // ".." or "a/b" ends here.
  if (!IsDocumentId(id)) return false;
  // The folder's time is the document's last use; retention counts from it.
  return ::utimensat(AT_FDCWD, Folder(id).c_str(), nullptr, 0) == 0;
}

int DocumentStore::AddPage(std::string_view id, const fs::path& jpeg) {
  std::lock_guard lock(mutex_);
  if (!Use(id)) throw StorageError("no such document", false);
  // The last number given is kept beside the pages, so a removed page's number (and address,
  // which browsers may have cached) is never given to another.
  const fs::path counter = Folder(id) / "last-page";
  int next = 1, pages = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Folder(id), ec)) {
    int n = 0;
    if (IsPageName(entry.path().filename().string(), &n)) {
      next = std::max(next, n + 1);
      ++pages;
    }
  }
  if (pages >= kMaxPagesPerDocument) return 0;
  {
    std::ifstream in(counter);
    int last = 0;
    // With pages 1, 2 and 5 the loop gives 6; if the counter says 7, because 6 and 7 were removed,
    // the new page is 8. Without a readable counter the loop's number stands.
    if (in >> last && last >= next) next = last + 1;
  }
  // Counted first: a copy that fails then costs a number, never a page.
  WriteFileAtomically(counter, std::to_string(next));
  CopyFileAtomically(jpeg, Folder(id) / (std::to_string(next) + ".jpg"));
  return next;
}

std::optional<fs::path> DocumentStore::Page(std::string_view id, int n) const {
  if (!IsDocumentId(id) || n < 1) return std::nullopt;
  const fs::path page = Folder(id) / (std::to_string(n) + ".jpg");
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return std::nullopt;
  return page;
}

bool DocumentStore::RemovePage(std::string_view id, int n) {
  std::lock_guard lock(mutex_);
  const auto page = Page(id, n);
  if (!page) return false;
  Use(id);
  std::error_code ec;
  // The page's recognised text goes with it.
  for (const auto& entry : fs::directory_iterator(Folder(id), ec)) {
    // The dot belongs to the prefix: removing page 1 matches "1.jpg" but not "10.jpg".
    if (entry.path().filename().string().starts_with(std::to_string(n) + ".")) {
      fs::remove(entry.path(), ec);
    }
  }
  return true;
}

bool DocumentStore::Remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (!IsDocumentId(id)) return false;
  std::error_code ec;
  return fs::remove_all(Folder(id), ec) > 0;
}

void DocumentStore::RemoveExpired() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e;
    if (!IsDocumentId(name)) {
      // Nothing else belongs here: a half-made folder or a file put here by hand.
      fs::remove_all(entry.path(), e);
      continue;
    }
    const auto used = fs::last_write_time(entry.path(), e);
    // The age must exceed keep_, and a folder whose time cannot be read is left alone.
    if (!e && now - used > keep_) fs::remove_all(entry.path(), e);
  }
}

}  // namespace quillet::documents
