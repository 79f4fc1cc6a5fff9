// Running a service's program detached from whoever started it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::scm {

// What the manager hands the service's process, as inherited descriptors named in the
// environment: the service lock (held for the process's life), the listening control socket and
// the write end of the start handshake.
inline constexpr int kChannelLockFd = 3;
inline constexpr int kChannelListenFd = 4;
inline constexpr int kChannelReadyFd = 5;
inline constexpr const char* kChannelServiceVar = "QUILLET_SCM_SERVICE";
inline constexpr const char* kChannelFdsVar = "QUILLET_SCM_CHANNEL";

// Start handshake bytes on the ready pipe.
inline constexpr char kReadyProcessId = 'P';  // followed by the pid, 4 bytes, before the exec
inline constexpr char kReadyConnected = 'C';
inline constexpr char kReadyExecFailed = 'E';  // followed by the errno, 4 bytes

// Starts argv[0] with `env` (plus the channel variables) in a new session, through a double fork
// so that it is no child of ours, with "/" as working folder, standard input from /dev/null and
// standard output and error into `output`. `lock_fd`, `listen_fd` and `ready_fd` become the
// channel descriptors in the new process. Throws SystemError when the fork fails; a failing exec
// is reported on the ready pipe.
void LaunchDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view service_key, int lock_fd, int listen_fd, int ready_fd,
                    const std::filesystem::path& output);

}  // namespace platform::scm
