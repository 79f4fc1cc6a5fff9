#pragma once

#include <filesystem>

namespace quillet {

// The folder that holds the running program (the folder part of /proc/self/exe).
std::filesystem::path ProgramFolder();

// Makes ProgramFolder() return `folder`; for tests that run the pieces in-process.
void SetProgramFolderForTesting(const std::filesystem::path& folder);

}  // namespace quillet
