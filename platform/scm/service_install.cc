/*
 * Registers a service from its identity record and removes it again by the same name, each in one
 * pass through the service control manager; errors reach the caller as SystemError.
 */
#include "platform/scm/service_install.h"

#include "platform/scm/manager.h"

namespace platform::scm {

void InstallService(const ServiceIdentity& identity, const std::string& binary_path) {
  ScManagerHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  ServiceHandle service = CreateService(manager, identity.name, identity.display_name,
                                        SERVICE_ALL_ACCESS, identity.service_type,
                                        identity.start_type, identity.error_control, binary_path);
}

void UninstallService(const ServiceIdentity& identity) {
  ScManagerHandle manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
  ServiceHandle service = OpenService(manager, identity.name, SERVICE_ALL_ACCESS);
  // A running service is only marked here and goes when it stops.
  DeleteService(service);
}

}  // namespace platform::scm
