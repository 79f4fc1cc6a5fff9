// The service process's side of the manager, shaped after advapi32:
// StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerW and SetServiceStatus.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/scm_types.h"

namespace platform::scm {

// The service main function; gets the service name and the start arguments.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;
struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction service_main;
};

// Connects this process to the manager and runs, on the calling thread, the control dispatch of
// the service the manager started it for, whose main function runs on a thread of its own.
// Returns when that service has stopped. Throws SystemError
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started by the manager (the
// manager hands its process a channel of its own).
void StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

// Runs one entry's main function on a thread of its own, with no manager: status reports go
// nowhere and controls come from the process itself. Returns when the main function does. For
// running a service in the foreground.
void RunServiceWithoutManager(const ServiceTableEntry& entry);

// The control handler; called on the dispatcher's thread with each control the service accepts.
using HandlerFunction = std::function<void(DWORD control)>;

struct ServiceStatusHandle {
  std::uintptr_t value = 0;
  explicit operator bool() const { return value != 0; }
};

// Registers the handler of the running service (ERROR_SERVICE_DOES_NOT_EXIST for a name not
// being run here).
ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view service_name,
                                               HandlerFunction handler);

// Tells the manager the service's status (ERROR_INVALID_HANDLE for a handle that is none).
void SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace platform::scm
