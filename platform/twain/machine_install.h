// Installing TWAIN pieces into a machine root (the layout is described in source_plugin.h).
// Used by the quillet-twain tool and by the test helper in testing/machine_setup.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::twain {

// The file of the installed manager and the folder of the installed sources.
std::filesystem::path InstalledManagerPath(const std::filesystem::path& root);
std::filesystem::path SourcesFolder(const std::filesystem::path& root);

// Puts a link to `manager_file` at root/twain_32.so (replacing what is there). Throws
// std::filesystem::filesystem_error or std::runtime_error.
void InstallManagerFile(const std::filesystem::path& root,
                        const std::filesystem::path& manager_file);
// Removes root/twain_32.so; the sources stay installed.
void RemoveManagerFile(const std::filesystem::path& root);

// Copies `plugin_file` to root/twain_32/NAME.ds (a copy, so each installation is loaded on its
// own) and writes NAME.conf with `config_text`, or removes NAME.conf when the text is empty.
// NAME must be a plain file name: no "/", not empty, not starting with ".".
void AddSourceFile(const std::filesystem::path& root, const std::string& name,
                   const std::filesystem::path& plugin_file, const std::string& config_text);
// Removes NAME.ds and NAME.conf; false when NAME.ds was not installed.
bool RemoveSourceFile(const std::filesystem::path& root, const std::string& name);

// The installed NAMEs in enumeration order.
std::vector<std::string> InstalledSourceNames(const std::filesystem::path& root);

// The product names the installed source NAME publishes now (a SANE bridge: one per device it
// finds), in its order: the names the Scanner setting takes. The plug-in is loaded, set up and
// asked as the source manager does, then unloaded. Throws std::runtime_error when it cannot be
// loaded or refuses its set-up.
std::vector<std::string> PublishedProductNames(const std::filesystem::path& root,
                                               const std::string& name);

}  // namespace platform::twain
