// A driverless (eSCL) scan against the same scan made with `scanimage` on the device directly,
// which is what a user of a Linux machine with the scanner attached could pick instead: SANE's
// test device drawing its colour pattern, a 200 mm square (the most the device offers) in colour
// at 300 and 600 dpi. The service scans it through the SANE bridge and is timed from POST
// ScanJobs to the last byte of NextDocument, as an eSCL client does; the reference is
// `scanimage --format=jpeg` of the same area and resolution, written to a file. Runs are
// interleaved; the minimum and the median of each are shown, and the aim is judged on the
// medians. Exits 1 with "over the aim" when the aim is missed. Run it pinned, e.g.
// `taskset -c 2,3 build/bench/escl_bench --runs 5`.
//
//   escl_bench [--runs N]        (installs the build tree as the end-to-end tests do)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sane_device.h"
#include "tests/e2e/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using quillet::e2e::HttpGet;
using quillet::e2e::HttpRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kAim = 1.2;
// 200 mm in 1/300 inch, as eSCL gives a region.
constexpr int kSide300 = 2362;

std::string Settings(int dpi) {
  const std::string side = std::to_string(kSide300);
  return R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" )"
         R"(xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:ScanRegions><pwg:ScanRegion>)"
         R"(<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>)"
         R"(<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>)" +
         side + "</pwg:Width><pwg:Height>" + side +
         R"(</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><scan:ColorMode>RGB24</scan:ColorMode>)"
         "<scan:XResolution>" +
         std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
         "</scan:YResolution><scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>"
         "</scan:ScanSettings>";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds from POST ScanJobs to the fetched document, its size in bytes; < 0 on failure.
double EsclScan(std::uint16_t port, int dpi, std::size_t& bytes) {
  const auto start = Clock::now();
  const auto posted = HttpRequest(port, "POST", "/eSCL/ScanJobs", Settings(dpi));
  if (!posted || posted->status != 201) return -1;
  const std::string job = quillet::e2e::HeaderValue(*posted, "Location");
  for (int i = 0; i < 6000; ++i) {
    const auto r = HttpGet(port, job + "/NextDocument", 120s);
    if (!r) return -1;
    if (r->status == 200) {
      bytes = r->body.size();
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (r->status != 503) return -1;
  }
  return -1;
}

// Seconds of `scanimage --format=jpeg` on the same area, written to `out`; < 0 on failure.
double ScanimageScan(const fs::path& conf, int dpi, const fs::path& out) {
  const std::string cmd = "SANE_CONFIG_DIR=" + conf.string() +
                          " scanimage -d test --mode Color --resolution " + std::to_string(dpi) +
                          " -l 0 -t 0 -x 200 -y 200 --format=jpeg -o " + out.string() +
                          " 2>/dev/null";
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  quillet::e2e::Machine m;
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  if (!quillet::bench::InstallWithSaneTestDevice(m)) return 1;
  m.StartService();
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-escl-bench-" + std::to_string(getpid()));
  const fs::path conf = quillet::bench::ColourPatternDevice(dir);
  const fs::path out = dir / "scanimage.jpg";

  bool missed = false;
  std::printf("%d run(s); 200 mm square colour from SANE's test device (colour pattern)\n", runs);
  std::printf("%-9s %17s %17s %11s %10s %10s\n", "", "eSCL s min/med", "scanimage min/med", "ratio",
              "eSCL KiB", "scanimage");
  for (const int dpi : {300, 600}) {
    std::vector<double> escl, direct;
    std::size_t escl_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      const double e = EsclScan(port, dpi, escl_bytes);
      const double d = ScanimageScan(conf, dpi, out);
      if (e < 0 || d < 0) {
        std::printf("%d dpi, run %d: %s failed   over the aim\n", dpi, i + 1,
                    e < 0 ? "the eSCL scan" : "scanimage");
        missed = true;
        break;
      }
      escl.push_back(e);
      direct.push_back(d);
    }
    if (escl.empty()) continue;
    const double e_min = *std::min_element(escl.begin(), escl.end());
    const double d_min = *std::min_element(direct.begin(), direct.end());
    const double ratio = Median(escl) / Median(direct);
    const bool over = ratio > kAim;
    missed = missed || over;
    std::error_code ec;
    std::printf("%4d dpi  %7.3f/%7.3f   %7.3f/%7.3f   %4.2f/%4.2f %10zu %10ju%s\n", dpi, e_min,
                Median(escl), d_min, Median(direct), e_min / d_min, ratio, escl_bytes / 1024,
                static_cast<std::uintmax_t>(fs::file_size(out, ec) / 1024),
                over ? "   over the aim" : "");
  }
  m.StopService();
  fs::remove_all(dir);
  std::printf("aim: the median eSCL scan <= %.1f x the median scanimage scan%s\n", kAim,
              missed ? " (missed: over the aim, see above)" : "");
  return missed ? 1 : 0;
}
