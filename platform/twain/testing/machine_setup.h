// Test helper: sets up TWAIN in a temporary machine root from the pieces of this build tree.
// Link quillet_twain_testing; it also makes the manager and the virtual source build first.
//
//   platform::twain::testing::InstallManager(root);
//   platform::twain::testing::AddVirtualSource(root, "a", "xfer_count=2\nlog=a.log\n");
//
// The keys of the virtual source's configuration are listed in virtual_source/config.h.
#pragma once

#include <filesystem>
#include <string>

namespace platform::twain::testing {

// Build-tree files.
std::filesystem::path ManagerLibraryPath();       // libtwain_32.so
std::filesystem::path VirtualSourcePluginPath();  // quillet_virtual_scanner.ds
// The SANE bridge plug-in; empty when this build has none.
std::filesystem::path SaneBridgePluginPath();

// root/twain_32.so -> the manager: TWAIN is installed.
void InstallManager(const std::filesystem::path& root);
void RemoveManager(const std::filesystem::path& root);

// Installs the virtual scanner as root/twain_32/NAME.ds with NAME.conf holding `config_text`
// (key=value lines; empty: no configuration, i.e. the defaults).
void AddVirtualSource(const std::filesystem::path& root, const std::string& name,
                      const std::string& config_text = "");

// Installs the SANE bridge as root/twain_32/NAME.ds. Throws std::runtime_error when this build
// has no SANE bridge.
void AddSaneBridge(const std::filesystem::path& root, const std::string& name = "sane",
                   const std::string& config_text = "");

// Removes an installed source.
void RemoveSource(const std::filesystem::path& root, const std::string& name);

}  // namespace platform::twain::testing
