// SANE's test device for the benchmarks, drawing its colour pattern (its default, solid black, is
// the cheapest input a JPEG encoder can get), and a service that scans from it through the SANE
// bridge.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace quillet::bench {

// The SANE configuration folder under `root`: the test device alone, drawing its colour pattern.
inline std::filesystem::path ColourPatternDevice(const std::filesystem::path& root) {
  const std::filesystem::path dir = e2e::SaneTestDeviceConfig(root);
  std::ofstream(dir / "test.conf", std::ios::app) << "test-picture \"Color pattern\"\n";
  return dir;
}

// Sets `m` up to scan from the test device through the SANE bridge and installs the service
// (not started). False, with the reason on stderr, when the bridge offers no source.
inline bool InstallWithSaneTestDevice(e2e::Machine& m) {
  m.InstallTwain();
  m.SetSystemEnvironment("SANE_CONFIG_DIR", ColourPatternDevice(m.root()).string());
  const auto added = m.Tool("quillet-twain", {"add-sane"});
  if (added.exit_code != 0) {
    std::fprintf(stderr, "no SANE bridge: %s\n", added.err.c_str());
    return false;
  }
  if (e2e::ChooseSaneBridgeSource(m).empty()) {
    std::fprintf(stderr, "the SANE bridge offered no source\n");
    return false;
  }
  return true;
}

}  // namespace quillet::bench
