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

// The local computer's active database. 5 when `access` asks for changes this process may not
// make.
ScManagerHandle OpenSCManager(DWORD access);

// Registers a service (needs SC_MANAGER_CREATE_SERVICE). 1073 when it exists, 1072 when a service
// of that name is marked for delete and still runs, 123 for an invalid name, 87 for an empty
// binary path.
ServiceHandle CreateService(const ScManagerHandle& manager, std::string_view service_name,
                            std::string_view display_name, DWORD desired_access, DWORD service_type,
                            DWORD start_type, DWORD error_control, std::string_view binary_path);

// 1060 when no such service exists (names compare without regard to case).
ServiceHandle OpenService(const ScManagerHandle& manager, std::string_view service_name,
                          DWORD desired_access);

// Removes the registration now, or, while the service runs, marks it so that it goes when it
// stops (1072 when already marked).
void DeleteService(const ServiceHandle& service);

// Starts the service with no arguments: its program runs detached, in a session of its own, with
// the service environment and "/" as working folder. Returns once the program has connected as a
// service (1056 already running, 1072 marked for delete, 1058 disabled, 2 program missing,
// 1053 when it does not connect in time).
void StartService(const ServiceHandle& service);

// Sends a control and returns the status the service answered with (1062 not active, 1061 not
// accepted now, 1052 unknown control, 5 missing right).
ServiceStatus ControlService(const ServiceHandle& service, DWORD control);

ServiceStatus QueryServiceStatus(const ServiceHandle& service);
ServiceStatusProcess QueryServiceStatusEx(const ServiceHandle& service);
ServiceConfig QueryServiceConfig(const ServiceHandle& service);

// The names of all registered services (needs SC_MANAGER_ENUMERATE_SERVICE).
std::vector<std::string> EnumServices(const ScManagerHandle& manager);

inline void CloseServiceHandle(ScManagerHandle& h) noexcept { h.Close(); }
inline void CloseServiceHandle(ServiceHandle& h) noexcept { h.Close(); }

}  // namespace platform::scm
