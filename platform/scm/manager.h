// The manager side of the service control manager, shaped after advapi32 (OpenSCManagerW,
// CreateServiceW, OpenServiceW, DeleteService, StartServiceW, ControlService,
// QueryServiceStatus(Ex), CloseServiceHandle) with UTF-8 strings. Every failure throws
// platform::SystemError carrying the Windows error code; what() is the system's text.
//
// Only a process that may write $QUILLET_ROOT/services gets rights that change something
// (create, delete, start, control); anyone may open the manager and services for queries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/scm/scm_types.h"

namespace platform::scm {

// An SC_HANDLE to the manager. Move-only; closed by its destructor or Close().
class ScManagerHandle {
 public:
  ScManagerHandle() = default;
  ScManagerHandle(ScManagerHandle&& other) noexcept { *this = std::move(other); }
  ScManagerHandle& operator=(ScManagerHandle&& other) noexcept;
  ScManagerHandle(const ScManagerHandle&) = delete;
  ScManagerHandle& operator=(const ScManagerHandle&) = delete;
  ~ScManagerHandle() { Close(); }

  bool valid() const { return open_; }
  DWORD access() const { return access_; }
  void Close() noexcept { open_ = false; }

 private:
  friend ScManagerHandle OpenSCManager(DWORD access);
  explicit ScManagerHandle(DWORD access) : open_(true), access_(access) {}
  bool open_ = false;
  DWORD access_ = 0;
};

// An SC_HANDLE to one service.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(ServiceHandle&& other) noexcept { *this = std::move(other); }
  ServiceHandle& operator=(ServiceHandle&& other) noexcept;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() { Close(); }

  bool valid() const { return open_; }
  DWORD access() const { return access_; }
  const std::string& name() const { return name_; }
  void Close() noexcept { open_ = false; }

 private:
  friend ServiceHandle OpenService(const ScManagerHandle&, std::string_view, DWORD);
  friend ServiceHandle CreateService(const ScManagerHandle&, std::string_view, std::string_view,
                                     DWORD, DWORD, DWORD, DWORD, std::string_view);
  ServiceHandle(std::string name, DWORD access)
      : open_(true), access_(access), name_(std::move(name)) {}
  bool open_ = false;
  DWORD access_ = 0;
  std::string name_;
};

// The local computer's active database. ERROR_ACCESS_DENIED when `access` asks for changes this
// process may not make.
ScManagerHandle OpenSCManager(DWORD access);

// Registers a service (needs SC_MANAGER_CREATE_SERVICE). ERROR_SERVICE_EXISTS when it exists,
// ERROR_SERVICE_MARKED_FOR_DELETE when a service of that name is marked for delete and still runs,
// ERROR_INVALID_NAME for an invalid name, ERROR_INVALID_PARAMETER for an empty binary path.
ServiceHandle CreateService(const ScManagerHandle& manager, std::string_view service_name,
                            std::string_view display_name, DWORD desired_access, DWORD service_type,
                            DWORD start_type, DWORD error_control, std::string_view binary_path);

// ERROR_SERVICE_DOES_NOT_EXIST when no such service exists (names compare without regard to case).
ServiceHandle OpenService(const ScManagerHandle& manager, std::string_view service_name,
                          DWORD desired_access);

// Removes the registration now, or, while the service runs, marks it so that it goes when it
// stops (ERROR_SERVICE_MARKED_FOR_DELETE when already marked).
void DeleteService(const ServiceHandle& service);

// Starts the service with no arguments: its program runs detached, in a session of its own, with
// the service environment and "/" as working folder. Returns once the program has connected as a
// service (ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_SERVICE_DISABLED,
// ERROR_FILE_NOT_FOUND when the program is missing, ERROR_SERVICE_REQUEST_TIMEOUT when it does not
// connect in time).
void StartService(const ServiceHandle& service);

// Sends a control and returns the status the service answered with (ERROR_SERVICE_NOT_ACTIVE,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when not accepted now, ERROR_INVALID_SERVICE_CONTROL for an
// unknown control, ERROR_ACCESS_DENIED for a missing right).
ServiceStatus ControlService(const ServiceHandle& service, DWORD control);

ServiceStatus QueryServiceStatus(const ServiceHandle& service);
ServiceStatusProcess QueryServiceStatusEx(const ServiceHandle& service);
ServiceConfig QueryServiceConfig(const ServiceHandle& service);

// The names of all registered services (needs SC_MANAGER_ENUMERATE_SERVICE).
std::vector<std::string> EnumServices(const ScManagerHandle& manager);

inline void CloseServiceHandle(ScManagerHandle& h) noexcept { h.Close(); }
inline void CloseServiceHandle(ServiceHandle& h) noexcept { h.Close(); }

}  // namespace platform::scm
