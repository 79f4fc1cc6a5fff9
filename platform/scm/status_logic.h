// The manager's decisions, apart from any file or process: what a status reads as, which control
// a service takes in which state, which right each operation needs, and the text forms of the
// database records.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/scm/scm_types.h"

namespace platform::scm {

// The status as queries return it: what the service last reported while its process lives; once
// the process is gone, stopped, keeping a reported stopped record's exit codes, and with
// ERROR_PROCESS_ABORTED when the process ended without reporting stopped.
ServiceStatusProcess EffectiveStatus(const ServiceStatusProcess& recorded, bool process_alive);

// ERROR_SUCCESS when a service in `current` takes `control`; else the error ControlService fails
// with (ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL when it cannot take it now,
// ERROR_INVALID_SERVICE_CONTROL for no such control). Stop pending takes no control at all;
// start pending only interrogate.
DWORD CheckControl(const ServiceStatus& current, DWORD control);

// The right on the service handle that sending `control` needs.
DWORD ControlAccess(DWORD control);

// Whether an access mask asks for anything beyond reading: only a process that may write the
// database may hold such rights.
bool ManagerAccessWrites(DWORD access);
bool ServiceAccessWrites(DWORD access);

// Whether a peer of a service's control channel may send it controls: root, the service's own
// user, or the owner of the database folder.
bool PeerAllowed(uid_t peer, uid_t service_uid, uid_t database_owner);

// A service name the database can hold: 1 to 256 characters, none of "/", "\" or control
// characters, not "." or "..".
bool ValidServiceName(std::string_view name);

// The folder name of a service: its name in lower case, since lookups ignore case.
std::string ServiceKey(std::string_view name);

// A command line split into its arguments: blanks separate, double quotes group (and are
// removed), a backslash before a double quote makes it literal.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// The binary path of a program: its path, in double quotes when it contains a blank.
std::string QuoteProgramPath(std::string_view path);

// The environment a service starts with: QUILLET_ROOT, PATH and the system environment values
// (name, value; expandable ones with %NAME% resolved against what comes before them). A system
// value may set PATH but never QUILLET_ROOT. As NAME=VALUE entries.
struct SystemEnvironmentValue {
  std::string name;
  std::string value;
  bool expandable = false;
};
std::vector<std::string> BuildServiceEnvironment(std::string_view machine_root,
                                                 std::string_view path,
                                                 const std::vector<SystemEnvironmentValue>& values);

// The records' text forms: one NAME=VALUE line each. Parsing ignores unknown lines and fails only
// on a record without its required fields.
std::string FormatConfig(const ServiceConfig& config);
std::optional<ServiceConfig> ParseConfig(std::string_view text);
std::string FormatStatus(const ServiceStatusProcess& status);
std::optional<ServiceStatusProcess> ParseStatus(std::string_view text);

// The exit status of a program that ends with a Windows error code: the code itself where the
// system keeps it whole, otherwise its low 8 bits (the part a POSIX parent sees), or 1 where those
// would read as success.
int ProcessExitStatus(DWORD code);

// The "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)" text of the controls accepted.
std::string ControlsAcceptedText(DWORD accepted);
// "WIN32_OWN_PROCESS" etc. for the TYPE line, with " (interactive)" when so flagged.
std::string ServiceTypeText(DWORD type);

}  // namespace platform::scm
