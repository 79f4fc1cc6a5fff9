#include "platform/scm/service_module.h"

#include <exception>
#include <thread>

#include "platform/eventlog/eventlog.h"
#include "platform/scm/manager.h"

namespace platform::scm {

namespace {

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

std::string FailedText(const char* action, const char* what) {
  return std::string("Service failed on ") + action + ": " + what;
}

const char* ActionName(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      return "stop";
    case SERVICE_CONTROL_PAUSE:
      return "pause";
    case SERVICE_CONTROL_CONTINUE:
      return "continue";
    case SERVICE_CONTROL_INTERROGATE:
      return "interrogate";
    case SERVICE_CONTROL_SHUTDOWN:
      return "shutdown";
    default:
      return "custom message";
  }
}

}  // namespace

ServiceModule::ServiceModule(std::string name, std::string display_name)
    : Name(std::move(name)), DisplayName(std::move(display_name)) {}

ServiceTableEntry ServiceModule::TableEntry() {
  return {Name, [this](const std::vector<std::string>& args) { Main(args); }};
}

void ServiceModule::Main(const std::vector<std::string>& args) {
  params_ = args;
  try {
    status_handle_ = RegisterServiceCtrlHandler(Name, [this](DWORD code) { Controller(code); });
  } catch (const std::exception& e) {
    LogMessage(e.what());
    return;
  }
  try {
    ReportStatus(SERVICE_START_PENDING);
    std::thread service_thread([this] { RunServiceThread(); });
    service_thread.join();
  } catch (const std::exception& e) {
    LogMessage(FailedText("execute", e.what()));
  }
  ReportStatus(SERVICE_STOPPED);
}

void ServiceModule::RunServiceThread() {
  try {
    ReportStatus(SERVICE_START_PENDING);
    ReportStatus(SERVICE_RUNNING);
    if (OnExecute) {
      OnExecute(*this);
    } else {
      ProcessRequests(true);
    }
    ProcessRequests(false);
  } catch (const std::exception& e) {
    LogMessage(FailedText("execute", e.what()));
  } catch (...) {
    LogMessage(FailedText("execute", "Unknown exception"));
  }
}

void ServiceModule::Controller(DWORD code) {
  std::lock_guard lock(mu_);
  // Once a stop is taken the service is on its way out: nothing else is acted on, and controls
  // still waiting (a pause, a continue) would only move it out of stop pending again.
  if (stopping_) return;
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    stopping_ = true;
    queue_.clear();
    // Stop pending from this moment, before the service thread takes the code up: the manager
    // refuses every further control from here on.
    ReportStatusLocked(SERVICE_STOP_PENDING);
  }
  queue_.push_back(code);
  suspended_ = false;
  cv_.notify_all();
}

void ServiceModule::ProcessRequests(bool wait_for_message) {
  for (;;) {
    DWORD code;
    {
      std::unique_lock lock(mu_);
      if (terminated_ && wait_for_message) break;
      if (queue_.empty()) {
        if (!wait_for_message) break;
        cv_.wait(lock, [this] { return !queue_.empty() || terminated_; });
        if (queue_.empty()) break;
      }
      code = queue_.front();
      queue_.pop_front();
    }
    try {
      switch (code) {
        case SERVICE_CONTROL_STOP:
          DoStop();
          break;
        case SERVICE_CONTROL_PAUSE:
          DoPause();
          break;
        case SERVICE_CONTROL_CONTINUE:
          DoContinue();
          break;
        case SERVICE_CONTROL_SHUTDOWN:
          DoShutdown();
          break;
        case SERVICE_CONTROL_INTERROGATE:
          DoInterrogate();
          break;
        default:
          break;  // no custom controls
      }
    } catch (const std::exception& e) {
      LogMessage(FailedText(ActionName(code), e.what()));
      // A stop that failed half way still ends the service rather than leave it stop pending.
      if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) Terminate();
    }
  }
}

bool ServiceModule::Terminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

DWORD ServiceModule::Status() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ServiceModule::LogMessage(const std::string& text) const {
  eventlog::Report(eventlog::EntryType::kError, Name, text);
}

void ServiceModule::ReportStatus(DWORD state) {
  std::lock_guard lock(mu_);
  ReportStatusLocked(state);
}

void ServiceModule::ReportStatusLocked(DWORD state) {
  // A pause or continue that was under way when a stop came in reports nothing more.
  if (stopping_ && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return;
  state_ = state;
  checkpoint_ = IsPending(state) ? checkpoint_ + 1 : 0;
  ServiceStatus s;
  s.dwServiceType = ServiceType;
  s.dwCurrentState = state;
  if (state != SERVICE_START_PENDING && state != SERVICE_STOPPED) {
    s.dwControlsAccepted = (AllowStop ? SERVICE_ACCEPT_STOP : 0) |
                           (AllowPause ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0) |
                           SERVICE_ACCEPT_SHUTDOWN;
  }
  s.dwWin32ExitCode = exit_code_;
  s.dwCheckPoint = checkpoint_;
  s.dwWaitHint = WaitHint;
  // Sent under the lock, so reports reach the manager in the order they were decided.
  if (status_handle_) SetServiceStatus(status_handle_, s);
}

void ServiceModule::Terminate() {
  std::lock_guard lock(mu_);
  terminated_ = true;
  cv_.notify_all();
}

void ServiceModule::Suspend() {
  std::unique_lock lock(mu_);
  // A code posted since the pause resumes at once; no wake-up may be lost. A service that is
  // stopping never suspends.
  if (!queue_.empty() || stopping_) return;
  suspended_ = true;
  cv_.wait(lock, [this] { return !suspended_; });
}

void ServiceModule::DoStop() {
  ReportStatus(SERVICE_STOP_PENDING);
  bool stopped = true;
  if (OnStop) OnStop(*this, stopped);
  if (stopped) {
    Terminate();
  } else {
    {
      std::lock_guard lock(mu_);
      stopping_ = false;
    }
    ReportStatus(SERVICE_RUNNING);
  }
}

void ServiceModule::DoPause() {
  ReportStatus(SERVICE_PAUSE_PENDING);
  bool paused = true;
  if (OnPause) OnPause(*this, paused);
  if (paused) {
    ReportStatus(SERVICE_PAUSED);
    Suspend();
  } else {
    ReportStatus(SERVICE_RUNNING);
  }
}

void ServiceModule::DoContinue() {
  ReportStatus(SERVICE_CONTINUE_PENDING);
  bool continued = true;
  if (OnContinue) OnContinue(*this, continued);
  if (continued) {
    ReportStatus(SERVICE_RUNNING);
  } else {
    ReportStatus(SERVICE_PAUSED);
    Suspend();
  }
}

void ServiceModule::DoShutdown() {
  ReportStatus(SERVICE_STOP_PENDING);
  try {
    if (OnShutdown) OnShutdown(*this);
  } catch (...) {
    Terminate();
    throw;
  }
  Terminate();
}

void ServiceModule::DoInterrogate() {
  const DWORD state = Status();
  ReportStatus(state);
  // The handler resumed a paused thread to deliver this; it stays paused.
  if (state == SERVICE_PAUSED) Suspend();
}

ServiceIdentity ServiceModule::Identity() const {
  return {Name, DisplayName, ServiceType, StartType, ErrorControl};
}

}  // namespace platform::scm
