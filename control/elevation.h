// Administrator rights for the panel. Every operation of the panel changes the machine's state
// (services, settings, firewall rules), so a panel that may not write the machine root starts
// itself again through polkit's pkexec, which asks for an administrator's password.
//
// The copy pkexec starts runs as root on behalf of whoever may run the action, so it trusts
// nothing its caller chose: it builds its own argument list for Qt, keeps only the display and
// the locale from what it was handed (each checked), works on the machine's own root, and reads
// the caller's X cookie only as a regular file that the caller owns.
#pragma once

#include <sys/types.h>

#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::control {

// The variables the elevated copy takes from its caller: the display, the locale and the
// computer's name (COMPUTERNAME, for the default description). pkexec clears the environment, so
// they travel as NAME=value arguments.
bool IsPassedVariable(const std::string& name);

// Whether `value` is an acceptable value of the passed variable `name`: a display name, an
// absolute path (XAUTHORITY, WAYLAND_DISPLAY), or a locale name that cannot name a folder.
bool IsAcceptableValue(const std::string& name, const std::string& value);

// True when the machine root, or the folder it will be created in, and each folder already in it
// may be written by this process.
bool MachineRootWritable(const std::filesystem::path& root);

// True when this process is the copy pkexec started.
bool StartedByPkexec();

// The argument vector that starts `program` again through pkexec with the passed variables of
// `environment` (NAME=value entries). The machine root is not among them: the copy always works
// on the machine's own.
std::vector<std::string> ElevationCommand(const std::string& program,
                                          const std::vector<std::string>& environment);

// What the elevated copy runs with.
struct ElevatedPlan {
  std::vector<std::string> qt_arguments;  // the program alone, and the platform this copy chose
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment
  uid_t caller = 0;                                              // who ran pkexec
  std::string caller_xauthority;  // the caller's own cookie file, for a link opened as the caller
  std::string refusal;            // not empty: the copy does not run, and this says why
};

// Decides, without changing this process, what the copy pkexec started runs with. `arguments`
// is its whole argv, `environment` what pkexec left (NAME=value), `pkexec_uid` the PKEXEC_UID
// text. Arguments other than passed variables are ignored, and so is every variable outside the
// display and the locale. XAUTHORITY is copied into a file of this process's own (`*cookie_fd`
// receives it) when it names a regular file, not a link, owned by the caller; else it is dropped.
ElevatedPlan PlanElevatedCopy(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, const char* pkexec_uid,
                              int* cookie_fd);

// In the copy pkexec started: plans it and applies the plan (the environment replaced, the
// working folder "/", no file size limit). Returns the arguments for QApplication, or the
// refusal. Elsewhere it returns `arguments` unchanged, so a user's own panel is as before.
ElevatedPlan PrepareThisProcess(const std::vector<std::string>& arguments);

struct ElevationOutcome {
  bool run_here = false;  // the panel may go on in this process
  int exit_code = 0;      // otherwise: what the program ends with
  QString message;        // and, when not empty, why (shown in a message box)
};

// Decides whether this process may run the panel; if not, runs the elevated copy and waits for
// it. `program` is the panel's own path.
ElevationOutcome EnsureAdministrator(bool root_writable, bool already_elevated,
                                     const std::string& program);

}  // namespace quillet::control
