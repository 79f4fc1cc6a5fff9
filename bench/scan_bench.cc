// A Letter colour scan at 300, 600 and 1200 dpi through HTTP, from STARTSCAN until the image is
// downloaded (GETIMAGE reports it complete, then the JPEG is fetched whole), with the virtual
// scanner and with SANE's test device through the SANE bridge, drawing its colour pattern (solid
// black, its default, is the cheapest input a JPEG encoder can get). The time shown is the wall
// time beyond the service's 1 s scan delay; the memory is the rise of the service's peak
// resident size (VmHWM, reset through /proc/PID/clear_refs just before the scan) over its size
// before the scan, and its resident size once the image is downloaded, against the raw bitmap of
// the delivered image. Each case runs on a fresh machine with the installed build tree.
//
// The references make the same pixels the way a user would from the command line, a scanner
// program piped into cjpeg -quality 90 -dct float -baseline:
// - SANE's test device: `scanimage -d test --format=pnm` on the same area and resolution, with
//   the same colour pattern (the device is at most 200 mm square, so a Letter area is cut to
//   that, for the bridge too);
// - the virtual scanner: its own test page of the same size and resolution, written as PPM by
//   this program (`scan_bench --virtual-page DPI`), since no SANE device makes those pixels.
// Runs are interleaved (the service's scan, then its reference); the minimum and the median times
// and the largest memory figures of the runs are shown, and the aims are judged on the medians.
// Run it pinned to the cores of the machine it stands for, e.g.
// `taskset -c 2,3 build/bench/scan_bench --runs 5` for a 2-core machine: taskset binds the
// service and the reference pipelines alike. It exits 1 when an aim is missed.
//
//   scan_bench [--runs N] [--only virtual|sane] [--dpi 300|600|1200]
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sane_device.h"
#include "platform/twain/virtual_source/test_page.h"
#include "tests/e2e/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using quillet::e2e::Machine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTimeAim = 1.2;
constexpr double kMemoryAim = 1.1;
// "Back near the start level": what the service still holds once the image is complete.
constexpr double kAfterAim = 0.1;
constexpr double kLetterWidth = 8.5, kLetterHeight = 11;

struct Result {
  bool ok = false;
  double seconds = 0;  // beyond the 1 s delay, to the image downloaded
  double rise_mib = 0;
  double after_mib = 0;       // resident size once downloaded, over the size before the scan
  int width = 0, height = 0;  // of the delivered JPEG
};

// The frame size of a JPEG stream (its first SOFn marker), or false.
bool JpegSize(const std::string& jpeg, int& width, int& height) {
  std::size_t i = 2;
  while (i + 9 < jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return false;
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      height =
          (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
      width =
          (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
      return true;
    }
    i += 2 + length;
  }
  return false;
}

// Starts the peak resident size (VmHWM) afresh at the current resident size.
bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  return static_cast<bool>(clear << "5" << std::flush);
}

Result ScanOnce(bool sane, int dpi) {
  Result r;
  Machine m;
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  if (sane) {
    if (!quillet::bench::InstallWithSaneTestDevice(m)) return r;
  } else {
    m.InstallTwain();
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
  if (!ResetPeak(pid)) {
    std::fprintf(stderr, "the service's peak memory figure cannot be reset\n");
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
  if (!done || reply.find("Complete") == std::string::npos) {
    m.StopService();
    std::fprintf(stderr, "the scan did not complete: %s\n", reply.c_str());
    return r;
  }
  const auto image = quillet::e2e::HttpGet(port, "/" + quillet::e2e::JsonMember(reply, "src"));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = quillet::e2e::ProcStatusKib(pid, "VmHWM:");
  const long after = quillet::e2e::ProcStatusKib(pid, "VmRSS:");
  m.StopService();
  if (!image || image->status != 200 || !JpegSize(image->body, r.width, r.height)) {
    std::fprintf(stderr, "the image could not be fetched or read\n");
    return r;
  }
  r.ok = true;
  r.seconds = elapsed - 1.0;
  r.rise_mib = (peak - before) / 1024.0;
  r.after_mib = (after - before) / 1024.0;
  return r;
}

// Wall time of a shell pipeline, or -1 when it fails.
double TimePipeline(const std::string& cmd) {
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? s : -1;
}

// The reference: the same area and resolution from the test device, encoded by cjpeg.
double SaneReference(int dpi) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-scan-bench-" + std::to_string(getpid()));
  const fs::path conf = quillet::bench::ColourPatternDevice(dir);
  const double s =
      TimePipeline("SANE_CONFIG_DIR=" + conf.string() +
                   " scanimage -d test --mode Color --resolution " + std::to_string(dpi) +
                   " -l 0 -t 0 -x 215.9 -y 279.4 --format=pnm 2>/dev/null"
                   " | cjpeg -quality 90 -dct float -baseline > /dev/null");
  fs::remove_all(dir);
  return s;
}

// The reference for the virtual scanner: its page, streamed as PPM by this program, encoded by
// cjpeg.
double VirtualReference(int dpi) {
  return TimePipeline(fs::read_symlink("/proc/self/exe").string() + " --virtual-page " +
                      std::to_string(dpi) +
                      " | cjpeg -quality 90 -dct float -baseline > /dev/null");
}

// The virtual scanner's Letter page as the bench scans it, top-down RGB rows as PPM on stdout.
int WriteVirtualPage(int dpi) {
  platform::twain::virtual_source::PageGeometry g;
  g.page_width = kLetterWidth;
  g.page_height = kLetterHeight;
  g.x_dpi = g.y_dpi = dpi;
  g.width = static_cast<int>(std::lround(kLetterWidth * dpi));
  g.height = static_cast<int>(std::lround(kLetterHeight * dpi));
  const platform::twain::virtual_source::TestPage page(g);
  std::printf("P6\n%d %d\n255\n", g.width, g.height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(g.width) * 3);
  for (int y = 0; y < g.height; ++y) {
    page.RenderRow(y, /*colour=*/true, /*bgr=*/false, row.data());
    if (std::fwrite(row.data(), row.size(), 1, stdout) != 1) return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
  bool sane = false;
  int dpi = 0;
  std::vector<double> seconds, refs;
  double rise_mib = 0, after_mib = 0;  // the largest of the runs
  int width = 0, height = 0;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--virtual-page") == 0) {
    return WriteVirtualPage(std::atoi(argv[2]));
  }
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  int runs = 1;
  std::string only;
  int only_dpi = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--only") {
      only = argv[i + 1];
    } else if (arg == "--dpi") {
      only_dpi = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: scan_bench [--runs N] [--only virtual|sane] [--dpi D]\n");
      return 2;
    }
  }
  std::vector<Case> cases;
  for (const bool sane : {false, true}) {
    if (!only.empty() && only != (sane ? "sane" : "virtual")) continue;
    for (const int dpi : {300, 600, 1200}) {
      if (only_dpi == 0 || only_dpi == dpi) {
        Case c;
        c.sane = sane;
        c.dpi = dpi;
        cases.push_back(c);
      }
    }
  }
  cpu_set_t cpus;
  const int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("%d run(s), on %d core(s) (this process's affinity)\n", runs, ncpu);
  for (int run = 0; run < runs; ++run) {
    for (Case& c : cases) {
      if (c.failed) continue;
      const Result r = ScanOnce(c.sane, c.dpi);
      const double ref = c.sane ? SaneReference(c.dpi) : VirtualReference(c.dpi);
      if (!r.ok || ref <= 0) {
        std::printf("%s, %d dpi: %s\n", c.sane ? "SANE" : "virtual", c.dpi,
                    !r.ok ? "the scan failed" : "the reference failed (scanimage, cjpeg?)");
        c.failed = true;
        continue;
      }
      c.seconds.push_back(r.seconds);
      c.refs.push_back(ref);
      c.rise_mib = std::max(c.rise_mib, r.rise_mib);
      c.after_mib = std::max(c.after_mib, r.after_mib);
      c.width = r.width;
      c.height = r.height;
    }
  }
  std::printf("%-24s %11s %15s %15s %11s %7s %8s %5s %6s %5s\n", "Letter colour", "pixels",
              "Quillet s min/med", "ref s min/med", "ratio", "raw MiB", "rise MiB", "ratio",
              "after", "ratio");
  bool missed = false;
  for (const Case& c : cases) {
    const std::string name = std::string(c.sane ? "SANE test device" : "virtual scanner") + ", " +
                             std::to_string(c.dpi) + " dpi";
    if (c.failed) {
      std::printf("%-24s failed   over the aim\n", name.c_str());
      missed = true;
      continue;
    }
    const std::string pixels = std::to_string(c.width) + "x" + std::to_string(c.height);
    const double raw = static_cast<double>(c.width) * c.height * 3 / (1024.0 * 1024.0);
    const double min_s = *std::min_element(c.seconds.begin(), c.seconds.end());
    const double min_ref = *std::min_element(c.refs.begin(), c.refs.end());
    const double med_s = Median(c.seconds), med_ref = Median(c.refs);
    const double time_ratio = med_s / med_ref;
    const double mem_ratio = c.rise_mib / raw;
    const double after_ratio = c.after_mib / raw;
    const bool over = time_ratio > kTimeAim || mem_ratio > kMemoryAim || after_ratio > kAfterAim;
    missed = missed || over;
    std::printf("%-24s %11s %7.3f/%7.3f %7.3f/%7.3f %5.2f/%5.2f %7.1f %8.1f %5.2f %6.1f %5.2f%s\n",
                name.c_str(), pixels.c_str(), min_s, med_s, min_ref, med_ref, min_s / min_ref,
                time_ratio, raw, c.rise_mib, mem_ratio, c.after_mib, after_ratio,
                over ? "   over the aim" : "");
  }
  std::printf(
      "aims: median time beyond the 1 s delay, to the image downloaded, <= %.1f x the reference "
      "pipeline's median; peak rise <= %.1f x the raw bitmap, and resident size once downloaded "
      "<= %.1f x raw over the start%s\n",
      kTimeAim, kMemoryAim, kAfterAim, missed ? " (missed: over the aim, see above)" : "");
  return missed ? 1 : 0;
}
