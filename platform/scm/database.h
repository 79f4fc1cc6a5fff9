// The service database under $QUILLET_ROOT/services: one folder per service, named by its key
// (the name in lower case), holding
//   config        the registration (FormatConfig), replaced atomically
//   status        the last status the service reported (FormatStatus), replaced atomically
//   lock          held with an open-file-description write lock by the service's process for
//                 its whole life: the lock, not a process id, tells whether the service runs, so a
//                 recycled pid can never make a dead service read as running
//   control.sock  the running service's control channel
//   output.log    the service process's standard output and error
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/scm_types.h"

namespace platform::scm::db {

std::filesystem::path DatabaseFolder();
std::filesystem::path ServiceFolder(std::string_view name);
std::filesystem::path ConfigPath(std::string_view name);
std::filesystem::path StatusPath(std::string_view name);
std::filesystem::path LockPath(std::string_view name);
std::filesystem::path SocketPath(std::string_view name);
std::filesystem::path OutputPath(std::string_view name);

// Whether this process may change the database (create, delete, start, control services): it may
// write the database folder, or, while that does not exist yet, the machine root.
bool CallerMayWrite();
// The owner of the database folder (the machine root's while the folder does not exist).
uid_t DatabaseOwner();

// The registration, or nothing when there is none. A service marked for delete whose process is
// gone is removed here first (when this process may write), so it reads as missing.
std::optional<ServiceConfig> ReadConfig(std::string_view name);
// Throws SystemError: ERROR_SERVICE_EXISTS when the service exists,
// ERROR_SERVICE_MARKED_FOR_DELETE when it exists marked for delete.
void CreateServiceRecord(const ServiceConfig& config);
// Gives the database's folder and the service's the modes of this version (an earlier one made
// them readable by everyone).
void SecureFolders(std::string_view name);
// Replaces the registration of an existing service.
void WriteConfig(const ServiceConfig& config);
// Removes the service's folder with everything in it.
void RemoveServiceRecord(std::string_view name);
std::vector<ServiceConfig> AllServices();

// The last reported status (stopped when none was ever written).
ServiceStatusProcess ReadStatus(std::string_view name);
void WriteStatus(std::string_view name, const ServiceStatusProcess& status);

// Whether the service's process runs: it holds the service's lock. A lock file that others could
// open (an earlier version's 0644 one) counts only together with the status the service reported
// and its process being there; a user who may not open the lock goes by that status alone.
bool ProcessAlive(std::string_view name);

// Writes `text` to `path` through a temporary file and a rename.
void ReplaceFile(const std::filesystem::path& path, std::string_view text);

}  // namespace platform::scm::db
