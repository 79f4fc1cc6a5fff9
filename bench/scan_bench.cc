// A Letter colour scan at 300 and 600 dpi through HTTP, STARTSCAN until GETIMAGE reports the
// image complete, with the virtual scanner and with SANE's test device through the SANE bridge,
// against `scanimage -d test --format=pnm | cjpeg -quality 90 -dct float -baseline` on the same
// area and resolution. The time shown is the wall time beyond the service's 1 s scan delay; the
// memory is the rise of the service's peak resident size (VmHWM) over its size before the scan,
// against the raw bitmap. Each case runs on a fresh machine with the installed build tree.
//
//   scan_bench
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using quillet::e2e::Machine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTimeAim = 1.2;
constexpr double kMemoryAim = 1.1;

struct Result {
  bool ok = false;
  double seconds = 0;  // beyond the 1 s delay
  double rise_mib = 0;
};

Result ScanOnce(bool sane, int dpi) {
  Result r;
  Machine m;
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  m.InstallTwain();
  if (sane) {
    m.SetSystemEnvironment("SANE_CONFIG_DIR",
                           quillet::e2e::SaneTestDeviceConfig(m.root()).string());
    const auto added = m.Tool("quillet-twain", {"add-sane"});
    if (added.exit_code != 0) {
      std::fprintf(stderr, "no SANE bridge: %s\n", added.err.c_str());
      return r;
    }
    // The bridge names the source after the device: a first start shows the name.
    m.SetSetting("Scanner", "none");
    m.InstallService();
    m.StartService();
    std::string product;
    for (const std::string& message : m.ActivityLogMessages()) {
      const std::string prefix = "Found source 0: [";
      if (message.starts_with(prefix))
        product = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    }
    m.StopService();
    if (product.empty()) {
      std::fprintf(stderr, "the SANE bridge offered no source\n");
      return r;
    }
    m.SetSetting("Scanner", product);
  } else {
    m.SetSetting("Scanner", "Quillet Virtual Scanner");
    m.AddVirtualScanner("a", {"physical_width=8.5", "physical_height=11"});
    m.InstallService();
  }
  m.StartService();
  const pid_t pid = m.QueryPid();
  if (pid <= 0) {
    std::fprintf(stderr, "the service did not start\n");
    return r;
  }
  const long before = quillet::e2e::ProcStatusKib(pid, "VmRSS:");
  const auto start = Clock::now();
  const auto started =
      quillet::e2e::HttpGet(port, "/cmd?STARTSCAN;" + std::to_string(dpi) + ";0|0|8.5|11;COLOR");
  const std::string id = started ? quillet::e2e::JsonMember(started->body, "id") : "";
  std::string reply;
  bool done = false;
  while (!id.empty() && Clock::now() - start < 300s) {
    const auto got = quillet::e2e::HttpGet(port, "/cmd?GETIMAGE;" + id);
    reply = got ? got->body : "";
    if (reply.find("Complete") != std::string::npos || reply.find("\"100\"") != std::string::npos) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = quillet::e2e::ProcStatusKib(pid, "VmHWM:");
  m.StopService();
  if (!done || reply.find("Complete") == std::string::npos) {
    std::fprintf(stderr, "the scan did not complete: %s\n", reply.c_str());
    return r;
  }
  r.ok = true;
  r.seconds = elapsed - 1.0;
  r.rise_mib = (peak - before) / 1024.0;
  return r;
}

// The reference: the same area and resolution from the test device, encoded by cjpeg.
double Reference(int dpi) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-scan-bench-" + std::to_string(getpid()));
  const fs::path conf = quillet::e2e::SaneTestDeviceConfig(dir);
  const std::string cmd = "SANE_CONFIG_DIR=" + conf.string() +
                          " scanimage -d test --mode Color --resolution " + std::to_string(dpi) +
                          " -l 0 -t 0 -x 215.9 -y 279.4 --format=pnm 2>/dev/null"
                          " | cjpeg -quality 90 -dct float -baseline > /dev/null";
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(dir);
  return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  std::printf("%-26s %9s %9s %7s %5s %9s %9s %7s %5s\n", "Letter colour", "Quillet s", "ref s",
              "ratio", "aim", "raw MiB", "rise MiB", "ratio", "aim");
  bool missed = false;
  for (const bool sane : {false, true}) {
    for (const int dpi : {300, 600}) {
      const Result r = ScanOnce(sane, dpi);
      const double ref = Reference(dpi);
      const std::string name = std::string(sane ? "SANE test device" : "virtual scanner") + ", " +
                               std::to_string(dpi) + " dpi";
      if (!r.ok || ref <= 0) {
        std::printf("%-26s %s\n", name.c_str(),
                    !r.ok ? "the scan failed" : "the reference failed (scanimage, cjpeg?)");
        missed = true;
        continue;
      }
      const double raw = 8.5 * dpi * 11 * dpi * 3 / (1024.0 * 1024.0);
      const double time_ratio = r.seconds / ref;
      const double mem_ratio = r.rise_mib / raw;
      const bool over = time_ratio > kTimeAim || mem_ratio > kMemoryAim;
      missed = missed || over;
      std::printf("%-26s %9.3f %9.3f %7.2f %5.2f %9.1f %9.1f %7.2f %5.2f%s\n", name.c_str(),
                  r.seconds, ref, time_ratio, kTimeAim, raw, r.rise_mib, mem_ratio, kMemoryAim,
                  over ? "   over the aim" : "");
    }
  }
  std::printf(
      "aims: time beyond the 1 s delay <= %.1f x scanimage | cjpeg; peak rise <= %.1f x "
      "the raw bitmap%s\n",
      kTimeAim, kMemoryAim, missed ? " (missed, see above)" : "");
  return 0;
}
