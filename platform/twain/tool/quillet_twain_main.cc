// quillet-twain: sets up TWAIN in a machine root ($QUILLET_ROOT, or --root DIR).
//
// TWAIN counts as installed when root/twain_32.so exists (a link to the manager
// libtwain_32.so); each root/twain_32/NAME.ds (a copy of a plug-in) with its optional NAME.conf
// is an installed source, enumerated in byte order of NAME. The pieces are taken from the
// platform folder of this installation (bin/../lib/quillet/platform), the tool's own folder in
// a build tree, or --from DIR.
//
//   quillet-twain install                       install the manager
//   quillet-twain uninstall                     remove the manager (sources stay)
//   quillet-twain add-virtual NAME [KEY=VALUE]...  add a virtual scanner with that configuration
//   quillet-twain add-sane [NAME]               add the SANE bridge (NAME defaults to "sane")
//   quillet-twain remove NAME                   remove a source
//   quillet-twain list                          show the manager state, the sources and under
//                                               each the scanners it has now, by the product
//                                               name the Scanner setting takes
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/machine_root.h"
#include "platform/twain/machine_install.h"

// libsane leaks a few strdup'ed strings each time a library that initialised it is unloaded, as
// `list` does with the SANE bridge; keep them out of the leak check of sanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:strdup\n"; }

namespace {
namespace fs = std::filesystem;
using platform::twain::AddSourceFile;

constexpr const char* kManagerFile = "libtwain_32.so";
constexpr const char* kVirtualFile = "quillet_virtual_scanner.ds";
constexpr const char* kSaneFile = QUILLET_TWAIN_SANE_BRIDGE_NAME;

int Usage() {
  std::cerr << "usage: quillet-twain [--root DIR] [--from DIR] COMMAND\n"
               "  install | uninstall | add-virtual NAME [KEY=VALUE]... |\n"
               "  add-sane [NAME] | remove NAME | list\n";
  return 2;
}

fs::path ExecutableFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path();
}

// The folder holding `file`: --from, the installed platform folder, or the tool's own folder.
fs::path FindPiece(const fs::path& from, const std::string& file) {
  std::vector<fs::path> candidates;
  if (!from.empty()) {
    candidates.push_back(from);
  } else {
    const fs::path here = ExecutableFolder();
    candidates.push_back(here / QUILLET_TWAIN_BIN_TO_PLATFORM);
    candidates.push_back(here);
  }
  for (const auto& dir : candidates) {
    if (fs::is_regular_file(dir / file)) return fs::weakly_canonical(dir / file);
  }
  throw std::runtime_error("cannot find " + file + " (use --from DIR)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path root = platform::MachineRoot(), from;
  while (args.size() >= 2 && (args[0] == "--root" || args[0] == "--from")) {
    (args[0] == "--root" ? root : from) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  try {
    if (command == "install" && args.size() == 1) {
      platform::twain::InstallManagerFile(root, FindPiece(from, kManagerFile));
    } else if (command == "uninstall" && args.size() == 1) {
      platform::twain::RemoveManagerFile(root);
    } else if (command == "add-virtual" && args.size() >= 2) {
      std::string config;
      for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i].find('=') == std::string::npos) return Usage();
        config += args[i] + "\n";
      }
      AddSourceFile(root, args[1], FindPiece(from, kVirtualFile), config);
    } else if (command == "add-sane" && args.size() <= 2) {
      AddSourceFile(root, args.size() == 2 ? args[1] : "sane", FindPiece(from, kSaneFile), "");
    } else if (command == "remove" && args.size() == 2) {
      if (!platform::twain::RemoveSourceFile(root, args[1])) {
        std::cerr << "quillet-twain: no source " << args[1] << " installed\n";
        return 1;
      }
    } else if (command == "list" && args.size() == 1) {
      const bool installed = fs::exists(platform::twain::InstalledManagerPath(root));
      std::cout << "manager: " << (installed ? "installed" : "not installed") << "\n";
      for (const auto& name : platform::twain::InstalledSourceNames(root)) {
        std::cout << "source: " << name;
        std::ifstream conf(platform::twain::SourcesFolder(root) / (name + ".conf"));
        std::string line;
        while (std::getline(conf, line)) {
          if (!line.empty() && line[0] != '#') std::cout << " " << line;
        }
        std::cout << "\n";
        try {
          const std::vector<std::string> scanners =
              platform::twain::PublishedProductNames(root, name);
          for (const auto& scanner : scanners) std::cout << "  scanner: " << scanner << "\n";
          if (scanners.empty()) std::cout << "  no scanner found\n";
        } catch (const std::exception& e) {
          std::cout << "  cannot be asked for its scanners: " << e.what() << "\n";
        }
      }
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "quillet-twain: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
