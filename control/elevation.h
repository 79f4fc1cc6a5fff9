// Administrator rights for the panel. Every operation of the panel changes the machine's state
// (services, settings, firewall rules), so a panel that may not write the machine root starts
// itself again through polkit's pkexec, which asks for an administrator's password.
#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::control {

// The environment the elevated copy needs to reach the user's display and speak the user's
// language. pkexec clears the environment, so these travel as NAME=value arguments.
bool IsPassedVariable(const std::string& name);

// True when the machine root, or the folder it will be created in, and each folder already in it
// may be written by this process.
bool MachineRootWritable(const std::filesystem::path& root);

// True when this process is the copy pkexec started.
bool StartedByPkexec();

// In the copy pkexec started: takes the NAME=value arguments of the passed variables into the
// environment and removes them from argv. Elsewhere it changes nothing, so a user cannot steer
// the panel through its command line.
void TakePassedEnvironment(int& argc, char** argv);

// The argument vector that starts `program` again through pkexec with the passed variables.
std::vector<std::string> ElevationCommand(const std::string& program);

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
