// The service framework: a service module with its service thread, as a component framework
// gives it to a service program.
//
// Threads: the dispatcher thread (StartServiceCtrlDispatcher) calls the control handler, which
// only posts the code to the service thread's queue and resumes that thread when it is suspended;
// the service main thread registers the handler, reports start pending, runs the service thread
// and reports stopped when it ends; the service thread reports running, runs OnExecute (or waits
// for requests), and acts on the control codes whenever OnExecute calls ProcessRequests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scm/dispatcher.h"
#include "platform/scm/scm_types.h"
#include "platform/scm/service_install.h"

namespace platform::scm {

class ServiceModule {
 public:
  ServiceModule(std::string name, std::string display_name);
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // Identity, as registered by InstallService.
  std::string Name;
  std::string DisplayName;
  DWORD ServiceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD StartType = SERVICE_AUTO_START;
  DWORD ErrorControl = SERVICE_ERROR_NORMAL;
  // What InstallService registers for this module.
  ServiceIdentity Identity() const;
  bool AllowStop = true;
  bool AllowPause = true;
  DWORD WaitHint = 5000;  // in every status report

  // Events, all on the service thread. OnExecute runs the service; returning from it ends the
  // service. OnStop, OnPause and OnContinue may refuse by clearing their flag.
  std::function<void(ServiceModule& sender)> OnExecute;
  std::function<void(ServiceModule& sender, bool& stopped)> OnStop;
  std::function<void(ServiceModule& sender, bool& paused)> OnPause;
  std::function<void(ServiceModule& sender, bool& continued)> OnContinue;
  std::function<void(ServiceModule& sender)> OnShutdown;

  // The service main function: what the dispatcher runs for this module.
  void Main(const std::vector<std::string>& args);
  ServiceTableEntry TableEntry();

  // The control handler (GetServiceController): posts `code` to the service thread and resumes
  // it when it is suspended. Never waits.
  void Controller(DWORD code);

  // For OnExecute: acts on the posted control codes; with `wait_for_message`, waits for codes
  // until the thread is told to terminate, else takes the waiting ones and returns.
  void ProcessRequests(bool wait_for_message);
  // Whether the service thread has been told to terminate.
  bool Terminated() const;

  DWORD Status() const;
  const std::vector<std::string>& Params() const { return params_; }

  // An error entry in the event log under the service's name.
  void LogMessage(const std::string& text) const;

 private:
  void RunServiceThread();
  void ReportStatus(DWORD state);
  void ReportStatusLocked(DWORD state);  // with mu_ held
  void Terminate();
  // The service thread suspends itself while paused, until the handler posts the next code.
  void Suspend();
  void DoStop();
  void DoPause();
  void DoContinue();
  void DoShutdown();
  void DoInterrogate();

  std::vector<std::string> params_;
  ServiceStatusHandle status_handle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DWORD> queue_;
  bool terminated_ = false;
  bool suspended_ = false;
  bool stopping_ = false;  // a stop or shutdown has been taken
  DWORD state_ = SERVICE_STOPPED;
  DWORD checkpoint_ = 0;
  DWORD exit_code_ = 0;
};

}  // namespace platform::scm
