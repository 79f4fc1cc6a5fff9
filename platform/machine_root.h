// The machine root: the folder that holds all state of the platform layer (registry hives,
// service database, event log, installed TWAIN sources). A test or the demo points QUILLET_ROOT
// at a folder of its own and so gets a fresh machine.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace platform {

inline std::filesystem::path MachineRoot() {
  const char* root = std::getenv("QUILLET_ROOT");
  return (root != nullptr && *root != '\0') ? std::filesystem::path(root)
                                            : std::filesystem::path("/var/lib/quillet");
}

}  // namespace platform
