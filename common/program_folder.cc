/*
 * Finds the folder once, through the kernel's link to the running executable, and keeps it; a
 * folder set for tests takes precedence. One mutex guards the choice, and an atomic counter can be
 * polled without it.
 */
#include "common/program_folder.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

namespace quillet {
namespace {

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<std::uint64_t> version{0};

std::optional<std::filesystem::path>& Override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

}  // namespace

std::filesystem::path ProgramFolder() {
  std::lock_guard lock(Mutex());
  if (Override()) return *Override();
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives the working folder of that moment, kept even after a later chdir.
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }();
  return folder;
}

void SetProgramFolderForTesting(const std::filesystem::path& folder) {
  std::lock_guard lock(Mutex());
  Override() = folder;
  // Raised after the folder is stored, so whoever sees the new number also gets the new folder.
  version.fetch_add(1, std::memory_order_release);
}

std::uint64_t ProgramFolderVersion() { return version.load(std::memory_order_acquire); }

}  // namespace quillet
