// A stand-in for the scan service in the panel's tests: registered as QuilletServer, it reports
// whatever state the test writes into $QUILLET_ROOT/held_state (a number, 1 to 7) and holds it,
// so that every state the manager knows can be looked at for as long as a test needs. It starts
// in the state the file names when it starts (running when there is no file). A stop control
// moves it to stopped, or to stop pending when $QUILLET_ROOT/hold_stop exists; reporting stopped
// ends it. Each control received is appended to $QUILLET_ROOT/controls.log.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/scm/dispatcher.h"
#include "platform/scm/status_logic.h"

namespace {

namespace scm = platform::scm;

std::string RootFile(const char* name) {
  const char* root = std::getenv("QUILLET_ROOT");
  return std::string(root ? root : ".") + "/" + name;
}

platform::DWORD WantedState() {
  std::ifstream in(RootFile("held_state"));
  unsigned state = 0;
  if (in >> state && state >= 1 && state <= 7) return state;
  return scm::SERVICE_RUNNING;
}

void WriteWantedState(platform::DWORD state) {
  const std::string path = RootFile("held_state");
  {
    std::ofstream out(path + ".new");
    out << state << "\n";
  }
  std::rename((path + ".new").c_str(), path.c_str());
}

void ServiceMain(const std::vector<std::string>&) {
  const scm::ServiceStatusHandle handle =
      scm::RegisterServiceCtrlHandler("QuilletServer", [](platform::DWORD control) {
        std::ofstream(RootFile("controls.log"), std::ios::app) << control << "\n";
        if (control == scm::SERVICE_CONTROL_STOP) {
          std::ifstream hold(RootFile("hold_stop"));
          WriteWantedState(hold ? scm::SERVICE_STOP_PENDING : scm::SERVICE_STOPPED);
        }
      });
  platform::DWORD reported = 0;
  for (;;) {
    const platform::DWORD wanted = WantedState();
    if (wanted != reported) {
      scm::ServiceStatus status;
      status.dwCurrentState = wanted;
      if (wanted != scm::SERVICE_STOPPED && wanted != scm::SERVICE_START_PENDING) {
        status.dwControlsAccepted = scm::SERVICE_ACCEPT_STOP;
      }
      status.dwWaitHint = 5000;
      scm::SetServiceStatus(handle, status);
      reported = wanted;
      if (wanted == scm::SERVICE_STOPPED) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  try {
    scm::StartServiceCtrlDispatcher({{"QuilletServer", ServiceMain}});
  } catch (const platform::SystemError& e) {
    return scm::ProcessExitStatus(e.code());
  }
  return 0;
}
