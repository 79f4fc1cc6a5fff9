// The service module QuilletServer: its components, the start-up sequence ServiceExecute, the
// stop handler ServiceStop and the running gate SetServerRunning.
//
// The process holds one instance, created on the main thread with all its components; the main
// thread then runs the MainLoop for the life of the process. ServiceExecute, ServiceStop and
// SetServerRunning run on the service thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/scm/service_module.h"
#include "service/main_loop.h"
#include "service/server_state.h"

namespace quillet {

// The service module of QuilletService, with everything the service is made of.
class TQuilletServer {
 public:
  // On the main thread; `loop` is the main thread's loop and outlives the module.
  explicit TQuilletServer(MainLoop& loop);
  // On the main thread, after the loop has ended: the TWAIN component belongs to it.
  ~TQuilletServer();
  TQuilletServer(const TQuilletServer&) = delete;
  TQuilletServer& operator=(const TQuilletServer&) = delete;

  platform::scm::ServiceModule& module() { return module_; }
  ServerState& state();

  // The service's execute event: start-up, then the service loop until told to terminate.
  void ServiceExecute(platform::scm::ServiceModule& sender);
  // The service's stop event, from the service loop; leaves `stopped` true.
  void ServiceStop(platform::scm::ServiceModule& sender, bool& stopped);
  // Opens or closes the running gate ServerRunning; it stays shut while the description is empty
  // or no scanner is selected, and says so in the activity log.
  void SetServerRunning(bool running);

 private:
  struct Components;

  // Starts IdHTTPServer1 on 0.0.0.0 at the port the text names; logs the outcome, and the reason
  // of a failure also to the event log.
  void StartWebServer(const std::string& port_text);
  // Starts SecureHTTPServer, the same web server over TLS, on the port of the TlsPort setting
  // when it is set, with the certificate and key the settings name or else the machine's own
  // (made at install); logs the outcome, and the reason of a failure also to the event log.
  void StartSecureWebServer();
  // Announces the eSCL endpoint on the web port through Avahi; a failure goes to the event log.
  void Announce();
  // While the gate is shut for want of the scanner the settings name: has it looked for on the
  // main thread (at most every two seconds), for a client's request.
  void LookAgainForScanner();
  // On the main thread: the sources afresh; the scanner found is probed and the gate opened.
  void FindScannerAgain();

  platform::scm::ServiceModule module_;
  std::unique_ptr<Components> c_;
};

}  // namespace quillet
