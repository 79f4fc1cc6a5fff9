/*
 * Puts the TWAIN manager and sources of this build into a given machine root, so tests exercise
 * the same install functions as the command-line tool. The plug-in paths are macros fixed at
 * compile time.
 */
#include "platform/twain/testing/machine_setup.h"

#include <stdexcept>

#include "platform/twain/machine_install.h"

namespace platform::twain::testing {

std::filesystem::path ManagerLibraryPath() { return QUILLET_TWAIN_MANAGER_FILE; }
std::filesystem::path VirtualSourcePluginPath() { return QUILLET_TWAIN_VIRTUAL_SOURCE_FILE; }
std::filesystem::path SaneBridgePluginPath() { return QUILLET_TWAIN_SANE_BRIDGE_FILE; }

void InstallManager(const std::filesystem::path& root) {
  InstallManagerFile(root, ManagerLibraryPath());
}

void RemoveManager(const std::filesystem::path& root) { RemoveManagerFile(root); }

void AddVirtualSource(const std::filesystem::path& root, const std::string& name,
                      const std::string& config_text) {
  AddSourceFile(root, name, VirtualSourcePluginPath(), config_text);
}

void AddSaneBridge(const std::filesystem::path& root, const std::string& name,
                   const std::string& config_text) {
  // Checked here so that a build without the bridge fails with this message before AddSourceFile
  // is given an empty path.
  if (SaneBridgePluginPath().empty()) {
    throw std::runtime_error("this build has no SANE bridge");
  }
  AddSourceFile(root, name, SaneBridgePluginPath(), config_text);
}

void RemoveSource(const std::filesystem::path& root, const std::string& name) {
  // The returned flag for "no such source" is dropped.
  RemoveSourceFile(root, name);
}

}  // namespace platform::twain::testing
