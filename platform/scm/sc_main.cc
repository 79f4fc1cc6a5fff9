// sc: the service control tool, the subset of the Windows tool that this platform needs, with
// its output and exit codes (the Windows error code of a failure). Additions: `sc boot` starts
// every automatic-start service, `sc watch` does that and then starts again any of them whose
// process ended without reporting stopped (the recovery action "restart the service"), and
// `sc shutdown` sends shutdown to every running service and waits for them to stop (the system
// unit runs `watch` and `shutdown`).
#include <signal.h>

#include <chrono>
#include <deque>
#include <map>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/manager.h"
#include "platform/scm/status_logic.h"

namespace {

using namespace platform;
using namespace platform::scm;

constexpr DWORD kUsageError = 1639;  // ERROR_INVALID_COMMAND_LINE

// Names the call that failed beside its code, so that Report can print both. It does not derive
// from SystemError: a handler for one does not catch the other, and code that makes both wrapped
// and plain calls, such as Boot, needs both handlers.
struct Failure {
  std::string call;
  DWORD code;
};

// Prints the failure and hands back the exit status instead of ending the process, so main can
// return it at once while Boot and Watch go on with the next service.
int Report(const Failure& f) {
  std::cout << "[SC] " << f.call << " FAILED " << f.code << ":\n\n"
            << SystemErrorText(f.code) << "\n\n";
  // A POSIX exit status keeps only the low eight bits, so a raw code such as 256 would read as 0,
  // that is, as success. Return codes through ProcessExitStatus, not as they are.
  return ProcessExitStatus(f.code);
}

// Runs fn and passes its result on, turning a SystemError into a Failure that carries the name of
// the call. Only SystemError is translated; a Failure thrown inside fn passes through with its own
// name.
template <typename Fn>
auto Call(const char* name, Fn&& fn) {
  try {
    return fn();
  } catch (const SystemError& e) {
    throw Failure{name, e.code()};
  }
}

// Lower-case hexadecimal with prefix and no padding: 1639 gives 0x667, 0 gives 0x0. The buffer has
// room for the prefix, eight digits and the terminator.
std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Prints one status block. Pass with_process only when s came from QueryServiceStatusEx; a record
// filled from a plain ServiceStatus holds just the default 0 as process id.
void PrintStatus(const std::string& name, const ServiceStatusProcess& s, bool with_process) {
  std::cout << "\nSERVICE_NAME: " << name << "\n";
  // The hex setting stays on the stream until it is changed, so std::dec must follow at once.
  // Without it the exit codes further down would print in hexadecimal too, 1066 as 42a. The type
  // itself appears without a prefix: 0x10 prints as 10.
  std::cout << "        TYPE               : " << std::hex << s.dwServiceType << std::dec << "  "
            << ServiceTypeText(s.dwServiceType) << "\n";
  std::cout << "        STATE              : " << s.dwCurrentState << "  "
            << StateName(s.dwCurrentState) << "\n";
  // A stopped service takes no controls, so its block has no line for them.
  if (s.dwCurrentState != SERVICE_STOPPED) {
    std::cout << "                                " << ControlsAcceptedText(s.dwControlsAccepted)
              << "\n";
  }
  std::cout << "        WIN32_EXIT_CODE    : " << s.dwWin32ExitCode << "  ("
            << Hex(s.dwWin32ExitCode) << ")\n";
  std::cout << "        SERVICE_EXIT_CODE  : " << s.dwServiceSpecificExitCode << "  ("
            << Hex(s.dwServiceSpecificExitCode) << ")\n";
  std::cout << "        CHECKPOINT         : " << Hex(s.dwCheckPoint) << "\n";
  std::cout << "        WAIT_HINT          : " << Hex(s.dwWaitHint) << "\n";
  if (with_process) {
    std::cout << "        PID                : " << s.dwProcessId << "\n";
    std::cout << "        FLAGS              :\n";
  }
  std::cout << "\n";
}

int Usage() {
  std::cout
      << "DESCRIPTION:\n"
         "        SC is a command line program used for communicating with the\n"
         "        Service Control Manager and services.\n"
         "USAGE:\n"
         "        sc <command> [service name] <option1> <option2>...\n\n"
         "        Commands:\n"
         "          query, queryex, start, stop, pause, continue, interrogate,\n"
         "          create, delete, boot, watch, shutdown\n\n"
         "        create syntax:\n"
         "          sc create [service name] binPath= <program> [start= auto|demand|disabled]\n"
         "                    [DisplayName= <display name>]\n";
  return ProcessExitStatus(kUsageError);
}

// Reads the options first and opens the manager only when all of them are valid, so a usage error
// registers nothing. Options may come in any order, and a repeated one overrides the earlier
// value.
int Create(const std::string& name, const std::vector<std::string>& options) {
  std::string bin_path, display_name;
  DWORD start = SERVICE_DEMAND_START;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD error = SERVICE_ERROR_NORMAL;
  for (std::size_t i = 0; i < options.size(); ++i) {
    std::string key = options[i];
    std::string value;
    // Splits at the first equals sign only, so the value may hold more of them: "binPath=/srv/a
    // --mode=x" gives the key "binPath=" and the value "/srv/a --mode=x". The key keeps its sign
    // for the comparisons below.
    const auto eq = key.find('=');
    if (eq == std::string::npos) return Usage();
    value = key.substr(eq + 1);
    key = key.substr(0, eq + 1);
    // An option may be one argument, "start=auto", or two, "start=" and "auto". In the second form
    // the next argument is taken whole as the value and the index moves past it, so that it is not
    // read as an option.
    if (value.empty()) {
      if (i + 1 >= options.size()) return Usage();
      value = options[++i];
    }
    if (platform::EqualsIgnoreAsciiCase(key, "binPath=")) {
      bin_path = value;
    } else if (platform::EqualsIgnoreAsciiCase(key, "DisplayName=")) {
      display_name = value;
    } else if (platform::EqualsIgnoreAsciiCase(key, "start=")) {
      if (platform::EqualsIgnoreAsciiCase(value, "auto"))
        start = SERVICE_AUTO_START;
      else if (platform::EqualsIgnoreAsciiCase(value, "demand"))
        start = SERVICE_DEMAND_START;
      else if (platform::EqualsIgnoreAsciiCase(value, "disabled"))
        start = SERVICE_DISABLED;
      else
        return Usage();
    } else if (platform::EqualsIgnoreAsciiCase(key, "type=")) {
      if (!platform::EqualsIgnoreAsciiCase(value, "own")) return Usage();
      type = SERVICE_WIN32_OWN_PROCESS;
    } else if (platform::EqualsIgnoreAsciiCase(key, "error=")) {
      if (platform::EqualsIgnoreAsciiCase(value, "normal"))
        error = SERVICE_ERROR_NORMAL;
      else if (platform::EqualsIgnoreAsciiCase(value, "ignore"))
        error = SERVICE_ERROR_IGNORE;
      else if (platform::EqualsIgnoreAsciiCase(value, "severe"))
        error = SERVICE_ERROR_SEVERE;
      else if (platform::EqualsIgnoreAsciiCase(value, "critical"))
        error = SERVICE_ERROR_CRITICAL;
      else
        return Usage();
    } else {
      return Usage();
    }
  }
  // Also catches a binPath= whose following argument was an empty string.
  if (bin_path.empty()) return Usage();
  auto manager = Call("OpenSCManager", [] { return OpenSCManager(SC_MANAGER_CREATE_SERVICE); });
  Call("CreateService", [&] {
    return CreateService(manager, name, display_name, SERVICE_ALL_ACCESS, type, start, error,
                         bin_path);
  });
  std::cout << "[SC] CreateService SUCCESS\n";
  return 0;
}

// The manager handle closes on return, while the service handle stays usable: it holds its own
// name and access and no reference to the manager.
ServiceHandle Open(const std::string& name, DWORD access) {
  auto manager = Call("OpenSCManager", [] { return OpenSCManager(SC_MANAGER_CONNECT); });
  return Call("OpenService", [&] { return OpenService(manager, name, access); });
}

// Asks for the right that this control needs and for status, not for full access, so a caller
// needs no more rights than the control itself does.
int Control(const std::string& name, DWORD control) {
  auto service = Open(name, ControlAccess(control) | SERVICE_QUERY_STATUS);
  const ServiceStatus s = Call("ControlService", [&] { return ControlService(service, control); });
  // ControlService answers without process data. Only the base part is copied, which leaves
  // process id and flags at 0, and PrintStatus is told to omit them.
  ServiceStatusProcess p;
  static_cast<ServiceStatus&>(p) = s;
  PrintStatus(name, p, false);
  return 0;
}

// Starts every automatic-start service that does not run.
int Boot() {
  auto manager = Call("OpenSCManager", [] {
    return OpenSCManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  });
  // Holds the status of the latest failure, or 0. One service that fails to start does not keep
  // the following ones from being tried.
  int result = 0;
  for (const auto& name : Call("EnumServicesStatus", [&] { return EnumServices(manager); })) {
    try {
      auto service = Call("OpenService", [&] {
        return OpenService(manager, name, SERVICE_START | SERVICE_QUERY_CONFIG);
      });
      // Called without Call, so its error arrives as a SystemError and gets its name in the second
      // handler below.
      if (QueryServiceConfig(service).start_type != SERVICE_AUTO_START) continue;
      Call("StartService", [&] {
        StartService(service);
        return 0;
      });
      std::cout << "[SC] StartService " << name << " SUCCESS\n";
    } catch (const Failure& f) {
      // Already running is what boot wants to reach, so it counts as success. This also lets boot
      // be run again on a system that is partly up.
      if (f.code == ERROR_SERVICE_ALREADY_RUNNING) continue;
      result = Report(f);
    } catch (const SystemError& e) {
      result = Report({"QueryServiceConfig", e.code()});
    }
  }
  return result;
}

// Sends shutdown to every running service and waits for each to stop.
int Shutdown() {
  auto manager = Call("OpenSCManager", [] {
    return OpenSCManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  });
  // Holds just the services that took the control. The handles stay open because the second loop
  // polls through them, and everyone is told before the first wait so that the services stop side
  // by side.
  std::vector<ServiceHandle> stopping;
  for (const auto& name : Call("EnumServicesStatus", [&] { return EnumServices(manager); })) {
    try {
      auto service = OpenService(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
      ControlService(service, SERVICE_CONTROL_SHUTDOWN);
      stopping.push_back(std::move(service));
    } catch (const SystemError&) {
      // Not running, or not taking shutdown now: nothing to wait for.
    }
  }
  // One deadline for all services together: if the first needs 50 seconds, 10 remain for the rest.
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto& service : stopping) {
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (QueryServiceStatus(service).dwCurrentState == SERVICE_STOPPED) break;
      } catch (const SystemError&) {
        break;  // deleted on stop
      }
      // The manager tells nobody when a service has stopped: look at its status five times a
      // second until it reads stopped.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return 0;
}

// How often `sc watch` starts a service again before it gives up on it: a service that keeps
// dying at start would otherwise be started for ever.
constexpr int kRestartsPerWindow = 5;
// Restarts older than this no longer count towards kRestartsPerWindow.
constexpr auto kRestartWindow = std::chrono::minutes(10);
// The manager tells nobody when a process ends: `sc watch` looks once a second.
constexpr auto kWatchInterval = std::chrono::seconds(1);

// The automatic-start services that read as stopped because their process ended without
// reporting it (a crash or a kill, not a stop through the manager).
std::vector<std::string> AbortedAutomaticServices() {
  std::vector<std::string> aborted;
  // These calls are left out of Call on purpose of type: Watch catches SystemError around this
  // function and tries again a second later, whereas a Failure would pass that handler and end the
  // watch.
  auto manager = OpenSCManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  for (const auto& name : EnumServices(manager)) {
    try {
      auto service = OpenService(manager, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
      if (QueryServiceConfig(service).start_type != SERVICE_AUTO_START) continue;
      const ServiceStatusProcess status = QueryServiceStatusEx(service);
      if (status.dwCurrentState == SERVICE_STOPPED &&
          status.dwWin32ExitCode == ERROR_PROCESS_ABORTED) {
        aborted.push_back(name);
      }
    } catch (const SystemError&) {
      // Deleted meanwhile: nothing to watch.
    }
  }
  return aborted;
}

int Watch() {
  // Blocked before Boot runs, so that a stop signal arriving during a long boot stays pending and
  // is taken by the first sigtimedwait instead of killing the process halfway. sigtimedwait also
  // needs its signals blocked to receive them reliably.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const int booted = Boot();
  // The loop below may run for days; without this the boot messages could sit in the buffer when
  // output is not a terminal.
  std::cout.flush();
  const eventlog::EventSource log("sc");
  // The times of recent restart attempts for each service, oldest first, kept in memory for as
  // long as this process runs.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> restarts;
  for (;;) {
    const timespec interval{std::chrono::seconds(kWatchInterval).count(), 0};
    // Serves as both the pause and the stop check. A timeout gives -1 and leads to the next scan;
    // a signal ends the watch with the status of the initial boot, whatever became of later
    // restarts.
    if (sigtimedwait(&stop_signals, nullptr, &interval) >= 0) return booted;
    std::vector<std::string> aborted;
    try {
      aborted = AbortedAutomaticServices();
    } catch (const SystemError& e) {
      // The database cannot be read now (being replaced, say): look again at the next turn.
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& name : aborted) {
      // Creates an empty list at the first abort. Times are appended in order, so dropping from
      // the front until one is recent enough removes all the expired ones.
      auto& times = restarts[name];
      while (!times.empty() && now - times.front() > kRestartWindow) times.pop_front();
      if (static_cast<int>(times.size()) >= kRestartsPerWindow) continue;
      // Recorded before the attempt, so failed starts use up the limit too. With attempts at
      // minutes 0, 1, 2, 3 and 4, a scan at minute 5 finds five entries and skips the service.
      times.push_back(now);
      try {
        auto service = Open(name, SERVICE_START);
        StartService(service);
        log.Report(eventlog::EntryType::kWarning,
                   "The " + name + " service terminated unexpectedly; it has been restarted.");
        std::cout << "[SC] StartService " << name << " SUCCESS (restarted)\n" << std::flush;
        if (static_cast<int>(times.size()) == kRestartsPerWindow) {
          log.Report(eventlog::EntryType::kError,
                     "The " + name + " service terminated unexpectedly " +
                         std::to_string(kRestartsPerWindow) +
                         " times in a row; it is not restarted again until the next boot.");
        }
      } catch (const Failure& f) {
        Report(f);
      } catch (const SystemError& e) {
        // Somebody else may have started the service between the scan and this call; that needs no
        // report.
        if (e.code() != ERROR_SERVICE_ALREADY_RUNNING) Report({"StartService", e.code()});
      }
    }
  }
}

// Picks the command without regard to case. The commands for the whole system come first because
// they need no service name.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (platform::EqualsIgnoreAsciiCase(command, "boot")) return Boot();
  if (platform::EqualsIgnoreAsciiCase(command, "watch")) return Watch();
  if (platform::EqualsIgnoreAsciiCase(command, "shutdown")) return Shutdown();
  // Must precede the line that builds options, which steps two places into args.
  if (args.size() < 2) return Usage();
  const std::string& name = args[1];
  const std::vector<std::string> options(args.begin() + 2, args.end());
  if (platform::EqualsIgnoreAsciiCase(command, "create")) return Create(name, options);
  // Only create takes options; for the other commands a further word is a usage error, caught
  // before a service is opened.
  if (!options.empty()) return Usage();
  if (platform::EqualsIgnoreAsciiCase(command, "query") ||
      platform::EqualsIgnoreAsciiCase(command, "queryex")) {
    auto service = Open(name, SERVICE_QUERY_STATUS);
    const auto s = Call("QueryServiceStatus", [&] { return QueryServiceStatusEx(service); });
    PrintStatus(name, s, platform::EqualsIgnoreAsciiCase(command, "queryex"));
    return 0;
  }
  if (platform::EqualsIgnoreAsciiCase(command, "start")) {
    // Both rights are asked for at once, as the same handle starts the service and then reads the
    // status to print.
    auto service = Open(name, SERVICE_START | SERVICE_QUERY_STATUS);
    Call("StartService", [&] {
      StartService(service);
      return 0;
    });
    const auto s = Call("QueryServiceStatus", [&] { return QueryServiceStatusEx(service); });
    PrintStatus(name, s, true);
    return 0;
  }
  if (platform::EqualsIgnoreAsciiCase(command, "delete")) {
    auto service = Open(name, SERVICE_DELETE);
    Call("DeleteService", [&] {
      DeleteService(service);
      return 0;
    });
    std::cout << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  if (platform::EqualsIgnoreAsciiCase(command, "stop")) return Control(name, SERVICE_CONTROL_STOP);
  if (platform::EqualsIgnoreAsciiCase(command, "pause"))
    return Control(name, SERVICE_CONTROL_PAUSE);
  if (platform::EqualsIgnoreAsciiCase(command, "continue"))
    return Control(name, SERVICE_CONTROL_CONTINUE);
  if (platform::EqualsIgnoreAsciiCase(command, "interrogate")) {
    return Control(name, SERVICE_CONTROL_INTERROGATE);
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only Failure is handled here, so a command must either wrap its manager calls in Call or catch
  // SystemError itself.
  try {
    return Run(args);
  } catch (const Failure& f) {
    return Report(f);
  }
}
