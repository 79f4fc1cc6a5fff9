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
  // The bridge names the source after the device: a first start shows the name.
  m.SetSetting("Scanner", "none");
  m.InstallService();
  m.StartService();
  std::string product;
  for (const std::string& message : m.ActivityLogMessages()) {
    const std::string prefix = "Found source 0: [";
    if (message.starts_with(prefix)) {
      product = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    }
  }
  m.StopService();
  if (product.empty()) {
    std::fprintf(stderr, "the SANE bridge offered no source\n");
    return false;
  }
  m.SetSetting("Scanner", product);
  return true;
}

}  // namespace quillet::bench
