#pragma once

#include <cstdint>
#include <filesystem>

namespace quillet {

// The folder that holds the running program (the folder part of /proc/self/exe).
std::filesystem::path ProgramFolder();

// Makes ProgramFolder() return `folder`; for tests that run the pieces in-process.
void SetProgramFolderForTesting(const std::filesystem::path& folder);

// Changes whenever ProgramFolder() may return another folder: what was made from the folder
// can be kept while this stays the same.
std::uint64_t ProgramFolderVersion();

}  // namespace quillet
