#include "platform/scm/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/machine_root.h"
#include "platform/registry/registry.h"
#include "platform/scm/channel.h"
#include "platform/scm/database.h"
#include "platform/scm/launch.h"
#include "platform/scm/status_logic.h"
#include "platform/sharedfile/private_files.h"
#include "platform/unique_fd.h"

namespace platform::scm {

namespace {

// How long StartService waits for the program to connect as a service, as Windows does.
constexpr int kConnectTimeoutMs = 30000;
constexpr std::string_view kSystemEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using Fd = platform::UniqueFd;

void RequireOpen(bool valid) {
  if (!valid) throw SystemError(ERROR_INVALID_HANDLE);
}

void RequireAccess(DWORD held, DWORD needed) {
  if ((held & needed) != needed) throw SystemError(ERROR_ACCESS_DENIED);
}

ServiceConfig RequireConfig(const std::string& name) {
  auto config = db::ReadConfig(name);
  if (!config) throw SystemError(ERROR_SERVICE_DOES_NOT_EXIST);
  return *config;
}

std::vector<SystemEnvironmentValue> SystemEnvironment() {
  std::vector<SystemEnvironmentValue> values;
  try {
    auto key = registry::Key::Open(kSystemEnvironmentKey, registry::KEY_READ);
    for (const auto& [name, value] : key.Values()) {
      if (value.type != registry::REG_SZ && value.type != registry::REG_EXPAND_SZ) continue;
      values.push_back(
          {name, registry::StringData(value.data), value.type == registry::REG_EXPAND_SZ});
    }
  } catch (const SystemError&) {
    // No system environment: the service gets QUILLET_ROOT and PATH only.
  }
  return values;
}

std::string AbsoluteMachineRoot() {
  std::error_code ec;
  auto root = std::filesystem::absolute(MachineRoot(), ec);
  return ec ? MachineRoot().string() : root.string();
}

// Marks a start that never got going as stopped with its error.
void RecordFailedStart(const std::string& name, DWORD code) {
  ServiceStatusProcess s;
  s.dwWin32ExitCode = code;
  try {
    db::WriteStatus(name, s);
  } catch (const SystemError&) {
  }
}

// Takes the service's lock, which is handed to the service's process: from this moment until that
// process ends the service reads as alive, with no gap for a second start to slip through.
Fd TakeServiceLock(const std::string& name) {
  db::SecureFolders(name);
  const bool alive = db::ProcessAlive(name);  // judged on the lock file as it is now
  bool was_private = true;
  Fd lock(sharedfile::OpenPrivateLockFile(db::LockPath(name), &was_private));
  if (lock.get() < 0) throw SystemError(ErrnoToWinError(errno));
  if (!was_private && !alive) {
    // Others could open this one and may hold it; no service does: start on a fresh one.
    try {
      sharedfile::ReplaceLockFile(db::LockPath(name));
    } catch (const std::system_error& e) {
      throw SystemError(ErrnoToWinError(e.code().value()));
    }
    lock.Reset(sharedfile::OpenPrivateLockFile(db::LockPath(name)));
    if (lock.get() < 0) throw SystemError(ErrnoToWinError(errno));
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) throw SystemError(ERROR_SERVICE_ALREADY_RUNNING);
    throw SystemError(ErrnoToWinError(errno));
  }
  return lock;
}

void RecordStartPending(const ServiceConfig& config) {
  ServiceStatusProcess pending;
  pending.dwServiceType = config.service_type;
  pending.dwCurrentState = SERVICE_START_PENDING;
  pending.dwWaitHint = 2000;
  db::WriteStatus(config.name, pending);
}

// Starts the service's program holding the lock and the listening end of its control channel.
// Returns the read end of the pipe on which the start reports how it went; our copies of the
// other ends are closed, so the pipe ends when the program does.
Fd LaunchService(const ServiceConfig& config, const std::vector<std::string>& argv, int lock_fd) {
  Fd listen(channel::Listen(db::SocketPath(config.name)));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw SystemError(ErrnoToWinError(errno));
  Fd ready_read(pipe_fds[0]);
  Fd ready_write(pipe_fds[1]);
  const char* path = std::getenv("PATH");
  const auto env = BuildServiceEnvironment(
      AbsoluteMachineRoot(), (path && *path) ? path : kDefaultPath, SystemEnvironment());
  LaunchDetached(argv, env, ServiceKey(config.name), lock_fd, listen.get(), ready_write.get(),
                 db::OutputPath(config.name));
  return ready_read;
}

// The 32-bit little-endian number at `at` in the start's report.
int ReportNumber(const std::string& bytes, std::size_t at) {
  unsigned v = 0;
  for (unsigned i = 0; i < 4; ++i)
    v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return static_cast<int>(v);
}

// Reads the start's report so far: true once it holds "connected"; `pid` gets the process's id
// when it has arrived. Throws the error of a failed exec.
bool ReportSaysConnected(const std::string& bytes, pid_t& pid) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == kReadyConnected) return true;
    if (bytes.size() - at < 5) break;
    if (bytes[at] == kReadyProcessId) pid = ReportNumber(bytes, at + 1);
    if (bytes[at] == kReadyExecFailed)
      throw SystemError(ErrnoToWinError(ReportNumber(bytes, at + 1)));
    at += 5;
  }
  return false;
}

// The handshake: the process's id, then "connected" from its dispatcher, or the errno of a failed
// exec; nothing more when the program ends without connecting. Returns once connected, throws
// SystemError otherwise.
void AwaitConnection(int ready_fd, const std::string& name) {
  std::string bytes;
  pid_t pid = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    if (ReportSaysConnected(bytes, pid)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{ready_fd, POLLIN, 0};
    const int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // As the Windows manager does, a program that does not connect in time is ended.
      if (pid > 0 && db::ProcessAlive(name)) ::kill(pid, SIGKILL);
      throw SystemError(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    char buf[64];
    const ssize_t r = ::read(ready_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // The program ended without connecting as a service.
    if (r <= 0) throw SystemError(ERROR_SERVICE_REQUEST_TIMEOUT);
    bytes.append(buf, static_cast<std::size_t>(r));
  }
}

// Waits (up to five seconds) for a process whose start failed to end: it holds the lock until
// then, and the service should read as stopped from the moment the caller hears of the failure.
void AwaitEndOfFailedStart(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (db::ProcessAlive(name) && std::chrono::steady_clock::now() < until) {
    // A detached process's end raises no event here: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ScManagerHandle& ScManagerHandle::operator=(ScManagerHandle&& other) noexcept {
  open_ = other.open_;
  access_ = other.access_;
  other.open_ = false;
  return *this;
}

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
  open_ = other.open_;
  access_ = other.access_;
  name_ = std::move(other.name_);
  other.open_ = false;
  return *this;
}

ScManagerHandle OpenSCManager(DWORD access) {
  if (ManagerAccessWrites(access) && !db::CallerMayWrite()) {
    throw SystemError(ERROR_ACCESS_DENIED);
  }
  return ScManagerHandle(access);
}

ServiceHandle CreateService(const ScManagerHandle& manager, std::string_view service_name,
                            std::string_view display_name, DWORD desired_access, DWORD service_type,
                            DWORD start_type, DWORD error_control, std::string_view binary_path) {
  RequireOpen(manager.valid());
  RequireAccess(manager.access(), SC_MANAGER_CREATE_SERVICE);
  if (!ValidServiceName(service_name)) throw SystemError(ERROR_INVALID_NAME);
  if (binary_path.empty() || start_type > SERVICE_DISABLED ||
      error_control > SERVICE_ERROR_CRITICAL) {
    throw SystemError(ERROR_INVALID_PARAMETER);
  }
  ServiceConfig config;
  config.name = std::string(service_name);
  config.display_name = display_name.empty() ? config.name : std::string(display_name);
  config.service_type = service_type;
  config.start_type = start_type;
  config.error_control = error_control;
  config.binary_path = std::string(binary_path);
  db::CreateServiceRecord(config);
  return ServiceHandle(config.name, desired_access);
}

ServiceHandle OpenService(const ScManagerHandle& manager, std::string_view service_name,
                          DWORD desired_access) {
  RequireOpen(manager.valid());
  auto config = db::ReadConfig(service_name);
  if (!config) throw SystemError(ERROR_SERVICE_DOES_NOT_EXIST);
  if (ServiceAccessWrites(desired_access) && !db::CallerMayWrite()) {
    throw SystemError(ERROR_ACCESS_DENIED);
  }
  return ServiceHandle(config->name, desired_access);
}

void DeleteService(const ServiceHandle& service) {
  RequireOpen(service.valid());
  RequireAccess(service.access(), SERVICE_DELETE);
  ServiceConfig config = RequireConfig(service.name());
  if (config.delete_pending) throw SystemError(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (db::ProcessAlive(config.name)) {
    config.delete_pending = true;
    db::WriteConfig(config);
    // The service may have ended between the check and the mark; then it goes now.
    if (!db::ProcessAlive(config.name)) db::RemoveServiceRecord(config.name);
    return;
  }
  db::RemoveServiceRecord(config.name);
}

void StartService(const ServiceHandle& service) {
  RequireOpen(service.valid());
  RequireAccess(service.access(), SERVICE_START);
  const ServiceConfig config = RequireConfig(service.name());
  if (config.delete_pending) throw SystemError(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (config.start_type == SERVICE_DISABLED) throw SystemError(ERROR_SERVICE_DISABLED);
  const std::vector<std::string> argv = SplitCommandLine(config.binary_path);
  if (argv.empty()) throw SystemError(ERROR_FILE_NOT_FOUND);

  Fd lock = TakeServiceLock(config.name);
  RecordStartPending(config);
  try {
    const Fd ready = LaunchService(config, argv, lock.get());
    AwaitConnection(ready.get(), config.name);
  } catch (const SystemError& e) {
    lock.Reset();
    AwaitEndOfFailedStart(config.name);
    RecordFailedStart(config.name, e.code());
    throw;
  }
}

ServiceStatus ControlService(const ServiceHandle& service, DWORD control) {
  RequireOpen(service.valid());
  RequireAccess(service.access(), ControlAccess(control));
  const ServiceConfig config = RequireConfig(service.name());
  if (!db::ProcessAlive(config.name)) throw SystemError(ERROR_SERVICE_NOT_ACTIVE);
  return channel::SendControl(db::SocketPath(config.name), control);
}

ServiceStatusProcess QueryServiceStatusEx(const ServiceHandle& service) {
  RequireOpen(service.valid());
  RequireAccess(service.access(), SERVICE_QUERY_STATUS);
  const ServiceConfig config = RequireConfig(service.name());
  const ServiceStatusProcess recorded = db::ReadStatus(config.name);
  const bool alive = db::ProcessAlive(config.name);
  ServiceStatusProcess status = EffectiveStatus(recorded, alive);
  status.dwServiceType = config.service_type;
  if (!alive && recorded.dwCurrentState != SERVICE_STOPPED && db::CallerMayWrite()) {
    // The process went without reporting stopped: record how it ended.
    try {
      db::WriteStatus(config.name, status);
    } catch (const SystemError&) {
    }
  }
  return status;
}

ServiceStatus QueryServiceStatus(const ServiceHandle& service) {
  return QueryServiceStatusEx(service);
}

ServiceConfig QueryServiceConfig(const ServiceHandle& service) {
  RequireOpen(service.valid());
  RequireAccess(service.access(), SERVICE_QUERY_CONFIG);
  return RequireConfig(service.name());
}

std::vector<std::string> EnumServices(const ScManagerHandle& manager) {
  RequireOpen(manager.valid());
  RequireAccess(manager.access(), SC_MANAGER_ENUMERATE_SERVICE);
  std::vector<std::string> names;
  for (const auto& c : db::AllServices()) names.push_back(c.name);
  return names;
}

}  // namespace platform::scm
