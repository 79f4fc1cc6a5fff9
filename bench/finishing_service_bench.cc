// The service's peak memory during a 600 dpi Letter colour scan with the virtual scanner, against
// the size of the raw bitmap: the installed service on a fresh machine, driven through HTTP on
// loopback, once with a file transfer and once with a native transfer (the bitmap in memory,
// which the service must hold no second time). Prints the rise of the service's peak resident
// size (VmHWM, reset through /proc/PID/clear_refs just before the scan) over its resident size
// before the scan. Exits 1 with "over the aim" when a case misses the aim.
//
//   finishing_service_bench        (installs the build tree as the end-to-end tests do)
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace {

using quillet::e2e::Machine;

constexpr double kAim = 1.1;

// Starts the peak resident size (VmHWM) afresh at the current resident size.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  return static_cast<bool>(clear << "5" << std::flush);
}
using namespace std::chrono_literals;

// One scan on a fresh machine; false when it did not complete or missed the aim.
bool Measure(const char* name, const std::vector<std::string>& config) {
  Machine m;
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  m.SetSetting("Scanner", "Quillet Virtual Scanner");
  m.InstallTwain();
  std::vector<std::string> conf = {"physical_width=8.5", "physical_height=11"};
  conf.insert(conf.end(), config.begin(), config.end());
  m.AddVirtualScanner("a", conf);
  m.InstallService();
  m.StartService();
  const pid_t pid = m.QueryPid();
  if (pid <= 0) {
    std::fprintf(stderr, "%s: the service did not start\n", name);
    return false;
  }
  if (!ResetPeak(pid)) {
    std::fprintf(stderr, "%s: the service's peak memory figure cannot be reset\n", name);
    m.StopService();
    return false;
  }
  const long before = quillet::e2e::ProcStatusKib(pid, "VmRSS:");
  const auto started = quillet::e2e::HttpGet(port, "/cmd?STARTSCAN;600;0|0|8.5|11;COLOR");
  const std::string id = started ? quillet::e2e::JsonMember(started->body, "id") : "";
  std::string reply;
  const bool done = !id.empty() && quillet::e2e::WaitFor(
                                       [&] {
                                         const auto r =
                                             quillet::e2e::HttpGet(port, "/cmd?GETIMAGE;" + id);
                                         reply = r ? r->body : "";
                                         return reply.find("Complete") != std::string::npos ||
                                                reply.find("\"100\"") != std::string::npos;
                                       },
                                       300s);
  const long peak = quillet::e2e::ProcStatusKib(pid, "VmHWM:");
  m.StopService();
  if (!done || reply.find("Complete") == std::string::npos) {
    std::fprintf(stderr, "%s: the scan did not complete: %s\n", name, reply.c_str());
    return false;
  }
  const double raw = 5100.0 * 6600.0 * 3.0;
  const double mib = 1024.0 * 1024.0;
  const double ratio = (peak - before) * 1024.0 / raw;
  const bool over = ratio > kAim;
  std::printf("%-28s %10.1f %12.1f %12.1f %8.2f%s\n", name, raw / mib, before / 1024.0,
              (peak - before) / 1024.0, ratio, over ? "   over the aim" : "");
  return !over;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  std::printf("%-28s %10s %12s %12s %8s\n", "600 dpi Letter colour", "raw MiB", "before MiB",
              "rise MiB", "ratio");
  bool ok = Measure("file transfer (BMP)", {});
  ok = Measure("native transfer", {"file_transfer=no"}) && ok;
  std::printf("aim: rise <= %.2f x the raw bitmap (the source's own buffers included)%s\n", kAim,
              ok ? "" : " (missed: over the aim, see above)");
  return ok ? 0 : 1;
}
