// The machine root: the folder that holds all state of the platform layer (registry hives,
// service database, event log, installed TWAIN sources). A test or the demo points QUILLET_ROOT
// at a folder of its own and so gets a fresh machine.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace platform {

// The machine's own root, used when QUILLET_ROOT is not set.
inline constexpr const char* kDefaultMachineRoot = "/var/lib/quillet";

inline std::filesystem::path MachineRoot() {
  const char* root = std::getenv("QUILLET_ROOT");
  return (root != nullptr && *root != '\0') ? std::filesystem::path(root)
                                            : std::filesystem::path(kDefaultMachineRoot);
}

// Whether MachineRoot() is the machine's own root rather than a test's or the demo's.
inline bool IsDefaultMachineRoot() {
  return (MachineRoot() / "").lexically_normal() ==
         (std::filesystem::path(kDefaultMachineRoot) / "").lexically_normal();
}

}  // namespace platform
