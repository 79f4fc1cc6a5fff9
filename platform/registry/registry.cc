/*
 * Keeps a registry tree in one text file and serves key and value operations on it. A Key holds
 * just a path and an access mask, so its methods take a HiveLock, load the hive through LoadHive
 * and look the path up anew; what another process changed in between is seen on the next call.
 * Changes follow a fixed order: check rights, take the exclusive lock, load, edit the copy in
 * memory, SaveHive. The lock must span load and save, or two writers would each save a copy that
 * lacks the other's change. Paths given by callers go through ApplyView, and so through Normalize,
 * before they are looked up.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/machine_root.h"
#include "platform/registry/reg_text.h"
#include "platform/sharedfile/private_files.h"
#include "platform/utf8.h"

namespace platform::registry {
namespace {

namespace fs = std::filesystem;

// The rights that make CheckAccess ask MayWrite. A mask with none of these bits, such as KEY_READ,
// passes without a look at the folder.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS;

fs::path HivePath() { return RegistryFolder() / "HKLM.reg"; }
fs::path LockPath() { return RegistryFolder() / "HKLM.lock"; }

// Strips the leading and trailing "\" and checks the segments.
std::string Normalize(std::string_view subkey) {
  if (HasControlCharacter(subkey)) throw SystemError(ERROR_INVALID_PARAMETER);
  while (!subkey.empty() && subkey.front() == '\\') subkey.remove_prefix(1);
  while (!subkey.empty() && subkey.back() == '\\') subkey.remove_suffix(1);
  // Outer backslashes are gone by now, so a doubled one here means an empty segment inside the
  // path. "\" alone has become "", the root.
  if (subkey.find("\\\\") != std::string_view::npos) throw SystemError(ERROR_INVALID_PARAMETER);
  for (char c : subkey) {
    // Brackets enclose the key path in a .reg header line, so a path holding one is refused.
    if (c == '[' || c == ']') throw SystemError(ERROR_INVALID_NAME);
  }
  return std::string(subkey);
}

// The registry folder is root's alone: the hive holds secrets, and whoever could replace it would
// set every setting. The machine root above it is made passable for the other tools' folders.
void CreateRegistryFolder(const fs::path& folder, std::error_code& ec) {
  sharedfile::CreateFolder(folder, 0700, 0711, ec);
}

void CheckValueName(std::string_view name) {
  if (HasControlCharacter(name)) throw SystemError(ERROR_INVALID_PARAMETER);
}

// Asks about the folder, not the hive file, since SaveHive needs to create a temporary file there
// and rename it. A missing folder is created as a side effect.
bool MayWrite() {
  std::error_code ec;
  const fs::path folder = RegistryFolder();
  if (!fs::exists(folder, ec)) {
    CreateRegistryFolder(folder, ec);
    if (ec) return false;
  }
  return ::access(folder.c_str(), W_OK) == 0;
}

// Holds the cross-process lock on the hive: shared for readers, exclusive for writers.
class HiveLock {
 public:
  explicit HiveLock(bool exclusive) {
    std::error_code ec;
    // The error is not looked at here: without the folder the lock file cannot be opened, and that
    // is handled below.
    CreateRegistryFolder(RegistryFolder(), ec);
    // Only the registry's owner may open the lock, so no other user can hold it.
    bool was_private = true;
    fd_ = sharedfile::OpenPrivateLockFile(LockPath(), &was_private);
    if (fd_ >= 0 && !was_private) {
      // An earlier version's lock, which others could open and may still hold: a fresh one
      // takes its place, so that no hold of theirs can stall the registry.
      ::close(fd_);
      try {
        sharedfile::ReplaceLockFile(LockPath());
      } catch (const std::system_error&) {
        throw SystemError(ERROR_ACCESS_DENIED);
      }
      fd_ = sharedfile::OpenPrivateLockFile(LockPath());
    }
    if (fd_ < 0 && !exclusive) {
      // A registry folder this process may read but not write (a copy's, say): nobody with
      // fewer rights can be writing it.
      if (errno == ENOENT) return;
      // Opening read-only is enough, as flock does not need a descriptor open for writing. Without
      // a lock file the reader goes on unlocked and fd_ stays -1.
      fd_ = ::open(LockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0 && errno == ENOENT) return;
    }
    if (fd_ < 0) throw SystemError(exclusive ? ERROR_ACCESS_DENIED : ErrnoToWinError(errno));
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      // A signal only interrupts the wait, so it starts again. On other errors the descriptor is
      // closed by hand, because the destructor does not run when a constructor throws.
      if (errno != EINTR) {
        ::close(fd_);
        throw SystemError(ERROR_CANTREAD);
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

// The caller must hold a HiveLock, and an exclusive one if it means to save the result.
Hive LoadHive() {
  const fs::path path = HivePath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      // No hive file yet counts as an empty registry. The root key is put in so that opening ""
      // and walking down from it in Create find something.
      Hive empty;
      empty.keys.push_back(HiveKey{"", {}});
      return empty;
    }
    throw SystemError(ERROR_ACCESS_DENIED);
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the answer is about the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SystemError(ERROR_ACCESS_DENIED);
  }
  // A hive an earlier version left readable by everyone is made root's alone: it may hold
  // secrets.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw SystemError(ERROR_CANTREAD);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseHive(text, path.string());
}

void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Needs the exclusive lock, also because the temporary name differs only by process id: two
// threads saving at once would share it.
void SaveHive(const Hive& hive) {
  const fs::path path = HivePath();
  const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  const std::string text = SerializeHive(hive);
  ::unlink(tmp.c_str());  // one a crashed writer of this pid left
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE);
  ::fchmod(fd, 0600);  // readable by root only: the hive may hold secrets
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw SystemError(ERROR_CANTWRITE);
    }
    // write may take fewer bytes than it was offered, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the hive's name
  // on a file whose contents never arrived.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw SystemError(ERROR_CANTWRITE);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw SystemError(ERROR_CANTWRITE);
  }
  // Makes the rename itself last through a power cut. A failure is not reported, as the new hive
  // is already in place for readers.
  SyncFolder(path.parent_path());
}

void CheckAccess(DWORD access) {
  if ((access & kWriteRights) != 0 && !MayWrite()) throw SystemError(ERROR_ACCESS_DENIED);
}

// "SOFTWARE\Foo" gives "SOFTWARE"; a single segment gives "", the root.
std::string Parent(const std::string& path) {
  const auto pos = path.rfind('\\');
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

// Strictly below: a path is not below itself. The separator test keeps "SOFTWARE2" from counting
// as below "SOFTWARE", and everything but the root is below "".
bool IsBelow(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
         EqualsNoCase(path.substr(0, ancestor.size()), ancestor);
}

}  // namespace

fs::path RegistryFolder() { return MachineRoot() / "registry"; }

Value MakeString(std::string_view utf8, DWORD type) {
  Value v;
  v.type = type;
  std::size_t i = 0;
  auto put = [&v](unsigned unit) {
    v.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  while (i < utf8.size()) {
    std::uint32_t cp = NextUtf8(utf8, i);
    if (cp >= 0x10000) {
      // Code points past U+FFFF take two units, high surrogate first. U+1F600 leaves 0xF600 here,
      // which gives 0xD83D and 0xDE00, stored as bytes 3D D8 00 DE.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  put(0);
  return v;
}

Value MakeDword(std::uint32_t x) {
  Value v;
  v.type = REG_DWORD;
  // Lowest byte first: 0x1F becomes 1F 00 00 00.
  for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
  return v;
}

Value MakeMultiString(const std::vector<std::string>& items) {
  Value v;
  v.type = REG_MULTI_SZ;
  for (const auto& item : items) {
    const Value s = MakeString(item);
    v.data.insert(v.data.end(), s.data.begin(), s.data.end());
  }
  // Each item brought its own zero unit; this extra one ends the list. "a" and "b" give 61 00 00
  // 00 62 00 00 00 00 00, and an empty list is just two zero bytes.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

namespace {

// UTF-16LE units from `data` starting at unit `from` up to the first zero unit, as UTF-8.
std::string Utf16ToUtf8(const std::vector<std::uint8_t>& data, std::size_t& unit) {
  std::string out;
  const std::size_t units = data.size() / 2;
  auto at = [&data](std::size_t u) {
    return static_cast<unsigned>(data[2 * u] | (data[2 * u + 1] << 8));
  };
  auto emit = [&out](std::uint32_t cp) { AppendUtf8(out, cp); };
  while (unit < units) {
    const unsigned u = at(unit++);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && unit < units && at(unit) >= 0xDC00 && at(unit) < 0xE000) {
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // second unit is consumed here too.
      emit(0x10000 + ((u - 0xD800) << 10) + (at(unit++) - 0xDC00));
    } else if (u >= 0xD800 && u < 0xE000) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character stands in
      // for it.
      emit(0xFFFD);
    } else {
      emit(u);
    }
  }
  return out;
}

}  // namespace

std::string StringData(const std::vector<std::uint8_t>& data) {
  std::size_t unit = 0;
  return Utf16ToUtf8(data, unit);
}

std::vector<std::string> MultiStringData(const std::vector<std::uint8_t>& data) {
  std::vector<std::string> items;
  std::size_t unit = 0;
  const std::size_t units = data.size() / 2;
  while (unit < units) {
    const std::size_t start = unit;
    std::string s = Utf16ToUtf8(data, unit);
    // An empty result that used up one unit is a lone zero, which ends the list even if more data
    // follows. Data lacking that terminator still yields its last string.
    if (s.empty() && unit == start + 1) break;  // the terminating empty string
    items.push_back(std::move(s));
  }
  return items;
}

std::string ApplyView(std::string_view subkey, DWORD access) {
  std::string path = Normalize(subkey);
  // When both view bits are set, the 64-bit one wins.
  if ((access & KEY_WOW64_32KEY) == 0 || (access & KEY_WOW64_64KEY) != 0) return path;
  constexpr std::string_view kSoftware = "SOFTWARE";
  constexpr std::string_view kNode = "WOW6432Node";
  if (path.size() < kSoftware.size() ||
      !EqualsNoCase(std::string_view(path).substr(0, 8), kSoftware) ||
      (path.size() > 8 && path[8] != '\\')) {
    return path;
  }
  const std::string_view rest = std::string_view(path).substr(8);
  if (rest.size() > 1 && EqualsNoCase(rest.substr(1, kNode.size()), kNode) &&
      (rest.size() == 1 + kNode.size() || rest[1 + kNode.size()] == '\\')) {
    return path;  // already the redirected node
  }
  // "SOFTWARE\Foo" becomes "SOFTWARE\WOW6432Node\Foo", and "SOFTWARE" alone becomes
  // "SOFTWARE\WOW6432Node". The caller's spelling of the first segment is kept.
  return path.substr(0, 8) + "\\" + std::string(kNode) + std::string(rest);
}

Key Key::Open(std::string_view subkey, DWORD access) {
  const std::string path = ApplyView(subkey, access);
  // Comes before the lookup, so a caller without write rights gets ERROR_ACCESS_DENIED whether or
  // not the key exists.
  CheckAccess(access);
  HiveLock lock(false);
  const Hive hive = LoadHive();
  const HiveKey* key = hive.Find(path);
  if (key == nullptr) throw SystemError(ERROR_FILE_NOT_FOUND);
  return Key(key->path, access);
}

bool Key::Exists(std::string_view subkey, DWORD access) {
  try {
    // Write rights are dropped so that a caller who may only read still gets an answer; the view
    // bits stay, so the same path is looked up.
    Open(subkey, access & ~kWriteRights);
    return true;
  } catch (const SystemError& e) {
    if (e.code() == ERROR_FILE_NOT_FOUND) return false;
    throw;
  }
}

Key Key::Create(std::string_view subkey, DWORD access, bool* created) {
  const std::string path = ApplyView(subkey, access);
  if (created) *created = false;
  {
    // Most opens find the key; they need no exclusive lock and no write right.
    HiveLock lock(false);
    const Hive hive = LoadHive();
    if (const HiveKey* key = hive.Find(path)) {
      CheckAccess(access);
      return Key(key->path, access);
    }
  }
  // Creating a key needs write permission on the folder even when the mask asks for reading only.
  if (!MayWrite()) throw SystemError(ERROR_ACCESS_DENIED);
  // The shared lock above must be released first: flock treats separate opens of a file as rivals
  // even within one process, so this would wait on itself. The hive is loaded again because
  // another process may have created the key between the two locks.
  HiveLock lock(true);
  Hive hive = LoadHive();
  std::string stored;
  std::size_t pos = 0;
  bool changed = false;
  // Looks up each prefix in turn, so parents are added before their subkeys: for "SOFTWARE\Foo"
  // first "SOFTWARE", then the whole path. An empty path makes one pass, for the root.
  while (pos <= path.size()) {
    auto next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    const std::string prefix = path.substr(0, next);
    if (HiveKey* existing = hive.Find(prefix)) {
      // Takes the stored spelling, so "software\Foo" under an existing "SOFTWARE" is created as
      // "SOFTWARE\Foo". It is copied because push_back may move the keys and leave `existing`
      // dangling.
      stored = existing->path;
    } else {
      stored = (stored.empty() ? std::string() : stored + "\\") + path.substr(pos, next - pos);
      hive.keys.push_back(HiveKey{stored, {}});
      changed = true;
    }
    pos = next + 1;
    if (next == path.size()) break;
  }
  if (changed) SaveHive(hive);
  if (created) *created = changed;
  CheckAccess(access);
  return Key(stored, access);
}

void Key::DeleteTree(std::string_view subkey, DWORD access) {
  const std::string path = ApplyView(subkey, access);
  // The root cannot be deleted. `access` serves only to choose the view here.
  if (path.empty()) throw SystemError(ERROR_ACCESS_DENIED);
  if (!MayWrite()) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(true);
  Hive hive = LoadHive();
  if (hive.Find(path) == nullptr) throw SystemError(ERROR_FILE_NOT_FOUND);
  std::erase_if(hive.keys, [&path](const HiveKey& k) {
    return EqualsNoCase(k.path, path) || IsBelow(k.path, path);
  });
  SaveHive(hive);
}

std::optional<Value> Key::QueryValue(std::string_view name) const {
  CheckValueName(name);
  if ((access_ & KEY_QUERY_VALUE) == 0) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(false);
  const Hive hive = LoadHive();
  const HiveKey* key = hive.Find(path_);
  // The key was there when this object was made, so a failed lookup means it has been deleted
  // since.
  if (key == nullptr) throw SystemError(ERROR_KEY_DELETED);
  for (const auto& [n, v] : key->values) {
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

void Key::SetValue(std::string_view name, const Value& value) {
  CheckValueName(name);
  if ((access_ & KEY_SET_VALUE) == 0) throw SystemError(ERROR_ACCESS_DENIED);
  // The mask says what was asked for at opening; whether the process may write the folder is asked
  // again at each change.
  if (!MayWrite()) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(true);
  Hive hive = LoadHive();
  HiveKey* key = hive.Find(path_);
  if (key == nullptr) throw SystemError(ERROR_KEY_DELETED);
  bool replaced = false;
  for (auto& [n, v] : key->values) {
    if (EqualsNoCase(n, name)) {
      // Replacing in place keeps the value's position and the spelling of its name.
      v = value;
      replaced = true;
      break;
    }
  }
  if (!replaced) key->values.emplace_back(std::string(name), value);
  SaveHive(hive);
}

void Key::DeleteValue(std::string_view name) {
  CheckValueName(name);
  if ((access_ & KEY_SET_VALUE) == 0) throw SystemError(ERROR_ACCESS_DENIED);
  if (!MayWrite()) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(true);
  Hive hive = LoadHive();
  HiveKey* key = hive.Find(path_);
  if (key == nullptr) throw SystemError(ERROR_KEY_DELETED);
  const auto before = key->values.size();
  std::erase_if(key->values, [name](const auto& nv) { return EqualsNoCase(nv.first, name); });
  // Nothing was removed, so the hive file is left as it is.
  if (key->values.size() == before) throw SystemError(ERROR_FILE_NOT_FOUND);
  SaveHive(hive);
}

std::vector<std::pair<std::string, Value>> Key::Values() const {
  if ((access_ & KEY_QUERY_VALUE) == 0) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(false);
  const Hive hive = LoadHive();
  const HiveKey* key = hive.Find(path_);
  if (key == nullptr) throw SystemError(ERROR_KEY_DELETED);
  return key->values;
}

std::vector<std::string> Key::SubKeys() const {
  if ((access_ & KEY_ENUMERATE_SUB_KEYS) == 0) throw SystemError(ERROR_ACCESS_DENIED);
  HiveLock lock(false);
  const Hive hive = LoadHive();
  if (hive.Find(path_) == nullptr) throw SystemError(ERROR_KEY_DELETED);
  std::vector<std::string> names;
  for (const auto& k : hive.keys) {
    // A key below this one is an immediate child when its parent's path is as long as this path:
    // under "A", "A\B" has a parent of length 1, "A\B\C" one of length 3.
    if (IsBelow(k.path, path_) && Parent(k.path).size() == path_.size()) {
      // The extra 1 skips the separator, which paths directly under the root do not have.
      names.push_back(k.path.substr(path_.empty() ? 0 : path_.size() + 1));
    }
  }
  return names;
}

}  // namespace platform::registry
