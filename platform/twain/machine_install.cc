/*
 * Lays out and inspects a machine root: a link to the manager at its top and, in the twain_32
 * folder, a NAME.ds plug-in with an optional NAME.conf for each source. The install, remove and
 * list functions work purely on the file system and keep no state between calls. The product query
 * goes further: it loads one installed plug-in, hands it a set-up block, walks its identities,
 * resets it and unloads it. Functions that take a source name check it before they build a path
 * from it.
 */
#include "platform/twain/machine_install.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/twain/source_plugin.h"

namespace platform::twain {
namespace fs = std::filesystem;

namespace {

template <std::size_t N>
void CopyText(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

// Enumeration makes no call back into the manager; anything else is refused.
TW_UINT16 NoManager(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) {
  return TWRC_FAILURE;
}
// A handle is simply the malloc pointer, so locking returns it unchanged and unlocking has nothing
// to do.
TW_HANDLE Allocate(TW_UINT32 size) { return std::malloc(size); }
void Free(TW_HANDLE handle) { std::free(handle); }
TW_MEMREF Lock(TW_HANDLE handle) { return handle; }
void Unlock(TW_HANDLE) {}

void CheckName(const std::string& name) {
  // A leading dot is refused because the listing skips dot files; this also rules out "." and
  // "..". A zero byte would cut the path short once it is passed on as a C string.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::runtime_error("invalid source name '" + name + "'");
  }
}

}  // namespace

fs::path InstalledManagerPath(const fs::path& root) { return root / "twain_32.so"; }
fs::path SourcesFolder(const fs::path& root) { return root / "twain_32"; }

void InstallManagerFile(const fs::path& root, const fs::path& manager_file) {
  if (!fs::is_regular_file(manager_file)) {
    throw std::runtime_error("no source manager at " + manager_file.string());
  }
  fs::create_directories(root);
  const fs::path target = InstalledManagerPath(root);
  std::error_code ignored;
  // create_symlink fails on an existing path, so the old entry goes first. If the removal fails,
  // the link creation below reports it by throwing.
  fs::remove(target, ignored);
  // A relative link would be resolved against root, not against the current directory, hence the
  // absolute path.
  fs::create_symlink(fs::absolute(manager_file), target);
}

void RemoveManagerFile(const fs::path& root) {
  std::error_code ignored;
  fs::remove(InstalledManagerPath(root), ignored);
}

void AddSourceFile(const fs::path& root, const std::string& name, const fs::path& plugin_file,
                   const std::string& config_text) {
  CheckName(name);
  if (!fs::is_regular_file(plugin_file)) {
    throw std::runtime_error("no source plug-in at " + plugin_file.string());
  }
  const fs::path folder = SourcesFolder(root);
  fs::create_directories(folder);
  // Copy to a temporary name and rename, so a manager listing the folder never loads half a file.
  const fs::path target = folder / (name + ".ds");
  const fs::path partial = folder / ("." + name + ".ds.partial");
  fs::copy_file(plugin_file, partial, fs::copy_options::overwrite_existing);
  fs::rename(partial, target);
  const fs::path conf = folder / (name + ".conf");
  if (config_text.empty()) {
    std::error_code ignored;
    fs::remove(conf, ignored);
  } else {
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out << config_text;
    if (!out) throw std::runtime_error("cannot write " + conf.string());
  }
}

bool RemoveSourceFile(const fs::path& root, const std::string& name) {
  CheckName(name);
  const fs::path folder = SourcesFolder(root);
  std::error_code ignored;
  fs::remove(folder / (name + ".conf"), ignored);
  // Only the plug-in decides the result: a leftover NAME.conf alone gives false, and so does a
  // removal that fails.
  return fs::remove(folder / (name + ".ds"), ignored);
}

std::vector<std::string> InstalledSourceNames(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(SourcesFolder(root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The size test leaves at least one character for NAME: "a.ds" gives "a".
    if (file.size() > 3 && file[0] != '.' && file.ends_with(".ds")) {
      names.push_back(file.substr(0, file.size() - 3));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::twain

namespace platform::twain {

std::vector<std::string> PublishedProductNames(const fs::path& root, const std::string& name) {
  CheckName(name);
  const fs::path plugin = SourcesFolder(root) / (name + ".ds");
  void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load " + plugin.string() + ": " + (why ? why : "?"));
  }
  // Unloads the library on every way out below, throws included. The names returned are copies, so
  // they outlive it.
  struct Closer {
    void* library;
    ~Closer() { dlclose(library); }
  } closer{library};
  auto entry = reinterpret_cast<TW_QUILLET_DSENTRY>(dlsym(library, "DS_Entry"));
  if (entry == nullptr) throw std::runtime_error(plugin.string() + " exports no DS_Entry");
  TW_QUILLET_SETUP setup{};
  setup.Size = sizeof setup;
  CopyText(setup.InstallName, name);
  CopyText(setup.PluginPath, plugin.string());
  const fs::path conf = SourcesFolder(root) / (name + ".conf");
  std::error_code ec;
  if (fs::exists(conf, ec)) CopyText(setup.ConfigPath, conf.string());
  CopyText(setup.MachineRoot, root.string());
  setup.Entry = {sizeof(TW_ENTRYPOINT), &NoManager, &Allocate, &Free, &Lock, &Unlock};
  if (entry(nullptr, DG_CONTROL, DAT_QUILLET_SETUP, MSG_SET, &setup) != TWRC_SUCCESS) {
    throw std::runtime_error(plugin.string() + " refused its set-up");
  }
  std::vector<std::string> names;
  TW_UINT32 id = 1;
  for (TW_UINT16 msg = MSG_GETFIRST;; msg = MSG_GETNEXT) {
    TW_IDENTITY identity{};
    identity.Id = id++;
    if (entry(nullptr, DG_CONTROL, DAT_IDENTITY, msg, &identity) != TWRC_SUCCESS) break;
    // strnlen bounds the read in case the name fills the field without a terminator.
    names.emplace_back(identity.ProductName,
                       strnlen(identity.ProductName, sizeof identity.ProductName));
  }
  entry(nullptr, DG_CONTROL, DAT_QUILLET_SETUP, MSG_RESET, nullptr);
  return names;
}

}  // namespace platform::twain
