// A service program for the manager's tests. It records what happens to it, one line each, in
// $QUILLET_ROOT/events.log. SCM_TEST_MODE=throw (given through the system environment) makes its
// execute handler raise.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/scm/dispatcher.h"
#include "platform/scm/service_module.h"
#include "platform/scm/status_logic.h"

namespace {

// Opens in append mode and closes again for each line, so a line is handed to the file before the
// next step runs and earlier ones are kept.
void Record(const std::string& line) {
  const char* root = std::getenv("QUILLET_ROOT");
  std::ofstream out(std::string(root ? root : ".") + "/events.log", std::ios::app);
  out << line << "\n";
}

// Building a std::string from a null pointer is undefined, so an unset variable gets a marker,
// which also tells it apart from an empty one.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

}  // namespace

int main() {
  platform::scm::ServiceModule module("ScmTest", "Scm Test");
  module.OnExecute = [](platform::scm::ServiceModule& s) {
    char cwd[256] = {};
    Record("execute cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + " LANG=" +
           Env("LANG") + " HOME=" + Env("HOME") + " channel=" + Env("QUILLET_SCM_CHANNEL"));
    // Raised after the execute line is recorded but before the loop, so "loop ended" is not
    // written in this mode.
    if (Env("SCM_TEST_MODE") == "throw") throw std::runtime_error("the test asked for it");
    while (!s.Terminated()) {
      s.ProcessRequests(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Record("loop ended");
  };
  module.OnStop = [](platform::scm::ServiceModule&, bool&) { Record("stop"); };
  module.OnShutdown = [](platform::scm::ServiceModule&) { Record("shutdown"); };
  try {
    platform::scm::StartServiceCtrlDispatcher({module.TableEntry()});
  } catch (const platform::SystemError& e) {
    // The code is reduced to what an exit status can hold: 1063 becomes 39, and a code whose low
    // byte is 0 becomes 1.
    return platform::scm::ProcessExitStatus(e.code());
  }
  Record("end");
  return 0;
}
