#include "platform/scm/database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/machine_root.h"
#include "platform/scm/status_logic.h"
#include "platform/sharedfile/private_files.h"

namespace platform::scm::db {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(int err) { throw SystemError(ErrnoToWinError(err)); }

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Others may pass through the database's folders to a service they name and read its
// registration and status (queries need no rights), but neither list the services nor open what
// is root's: the lock, the output, the control socket.
constexpr mode_t kFolderMode = 0711;
constexpr mode_t kFileMode = 0644;

void CreateFolders(const fs::path& folder, std::error_code& ec) {
  sharedfile::CreateFolder(folder, kFolderMode, kFolderMode, ec);
}

fs::path NearestExisting(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p;
}

}  // namespace

fs::path DatabaseFolder() { return MachineRoot() / "services"; }
fs::path ServiceFolder(std::string_view name) { return DatabaseFolder() / ServiceKey(name); }
fs::path ConfigPath(std::string_view name) { return ServiceFolder(name) / "config"; }
fs::path StatusPath(std::string_view name) { return ServiceFolder(name) / "status"; }
fs::path LockPath(std::string_view name) { return ServiceFolder(name) / "lock"; }
fs::path SocketPath(std::string_view name) { return ServiceFolder(name) / "control.sock"; }
fs::path OutputPath(std::string_view name) { return ServiceFolder(name) / "output.log"; }

bool CallerMayWrite() {
  const fs::path folder = NearestExisting(DatabaseFolder());
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

uid_t DatabaseOwner() {
  struct stat st {};
  const fs::path folder = NearestExisting(DatabaseFolder());
  if (::stat(folder.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

void ReplaceFile(const fs::path& path, std::string_view text) {
  const fs::path tmp = path.string() + ".tmp-" + UniqueSuffix();
  ::unlink(tmp.c_str());  // one a crashed writer of this pid left
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) ThrowErrno(errno);
  ::fchmod(fd, kFileMode);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      ThrowErrno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowErrno(err);
  }
}

std::optional<ServiceConfig> ReadConfig(std::string_view name) {
  if (!ValidServiceName(name)) return std::nullopt;
  const auto text = ReadWholeFile(ConfigPath(name));
  if (!text) return std::nullopt;
  auto config = ParseConfig(*text);
  if (!config) return std::nullopt;
  if (config->delete_pending && !ProcessAlive(name)) {
    if (CallerMayWrite()) {
      try {
        RemoveServiceRecord(name);
      } catch (const SystemError&) {
      }
    }
    return std::nullopt;
  }
  return config;
}

void CreateServiceRecord(const ServiceConfig& config) {
  std::error_code ec;
  CreateFolders(DatabaseFolder(), ec);
  if (ec) throw SystemError(ErrnoToWinError(ec.value()));
  const fs::path folder = ServiceFolder(config.name);
  if (auto text = ReadWholeFile(ConfigPath(config.name))) {
    auto existing = ParseConfig(*text);
    if (existing && existing->delete_pending && ProcessAlive(config.name)) {
      throw SystemError(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (existing && !existing->delete_pending) throw SystemError(ERROR_SERVICE_EXISTS);
  }
  // Left-overs of a removed service (or of one marked for delete that has ended) go first.
  if (fs::exists(folder, ec)) RemoveServiceRecord(config.name);

  const fs::path tmp = DatabaseFolder() / (".new-" + UniqueSuffix());
  if (::mkdir(tmp.c_str(), kFolderMode) != 0) ThrowErrno(errno);
  ::chmod(tmp.c_str(), kFolderMode);
  try {
    ReplaceFile(tmp / "config", FormatConfig(config));
  } catch (...) {
    fs::remove_all(tmp, ec);
    throw;
  }
  if (::rename(tmp.c_str(), folder.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(tmp, ec);
    if (err == EEXIST || err == ENOTEMPTY) throw SystemError(ERROR_SERVICE_EXISTS);
    ThrowErrno(err);
  }
}

void SecureFolders(std::string_view name) {
  std::error_code ec;
  CreateFolders(DatabaseFolder(), ec);
  if (!ec) CreateFolders(ServiceFolder(name), ec);
}

void WriteConfig(const ServiceConfig& config) {
  ReplaceFile(ConfigPath(config.name), FormatConfig(config));
}

void RemoveServiceRecord(std::string_view name) {
  // Renamed away first, so no reader ever sees half a folder.
  const fs::path gone = DatabaseFolder() / (".gone-" + UniqueSuffix());
  if (::rename(ServiceFolder(name).c_str(), gone.c_str()) != 0) {
    if (errno == ENOENT) return;
    ThrowErrno(errno);
  }
  std::error_code ec;
  fs::remove_all(gone, ec);
}

std::vector<ServiceConfig> AllServices() {
  std::vector<ServiceConfig> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(DatabaseFolder(), ec)) {
    const std::string key = entry.path().filename().string();
    if (key.empty() || key[0] == '.') continue;
    if (auto config = ReadConfig(key)) all.push_back(std::move(*config));
  }
  return all;
}

ServiceStatusProcess ReadStatus(std::string_view name) {
  if (auto text = ReadWholeFile(StatusPath(name))) {
    if (auto status = ParseStatus(*text)) return *status;
  }
  return ServiceStatusProcess{};
}

void WriteStatus(std::string_view name, const ServiceStatusProcess& status) {
  ReplaceFile(StatusPath(name), FormatStatus(status));
}

namespace {

bool PidAlive(DWORD pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool LockHeld(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// What the service last reported of itself, for a lock that does not tell: a process that
// reported running, and is still there.
bool ReportedAlive(std::string_view name) {
  const ServiceStatusProcess status = ReadStatus(name);
  if (status.dwCurrentState == SERVICE_STOPPED) return false;
  // A start records itself pending before its process exists.
  if (status.dwProcessId == 0) return status.dwCurrentState == SERVICE_START_PENDING;
  return PidAlive(status.dwProcessId);
}

}  // namespace

bool ProcessAlive(std::string_view name) {
  const int fd = ::open(LockPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The lock is root's to open: a user without rights goes by what the service reported.
    return errno == EACCES && ReportedAlive(name);
  }
  const bool held = LockHeld(fd);
  // Only a lock file that nobody but the database's owner may open speaks for the service; one
  // that others could open (an earlier version's) may be held by anyone.
  const bool trusted = sharedfile::IsPrivateTo(fd, DatabaseOwner());
  ::close(fd);
  return held && (trusted || ReportedAlive(name));
}

}  // namespace platform::scm::db
