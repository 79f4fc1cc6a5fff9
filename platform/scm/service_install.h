// Registering and removing a service by its identity alone: what a service program's /install
// and /uninstall switches do, callable by a tool without the service framework's threads.
#pragma once

#include <string>

#include "platform/scm/scm_types.h"

namespace platform::scm {

// What the manager records of a service when it is registered.
struct ServiceIdentity {
  std::string name;
  std::string display_name;
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_AUTO_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
};

// Registers the service with the manager (opened with full access), with `binary_path` as its
// command line. Throws SystemError.
void InstallService(const ServiceIdentity& identity, const std::string& binary_path);
// Removes the service's registration (opened with full access). Throws SystemError.
void UninstallService(const ServiceIdentity& identity);

}  // namespace platform::scm
