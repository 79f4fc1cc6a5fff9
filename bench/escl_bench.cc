// A driverless (eSCL) scan against the same scan made with `scanimage` on the device directly,
// which is what a user of a Linux machine with the scanner attached could pick instead: SANE's
// test device drawing its colour pattern, a 200 mm square (the most the device offers) in colour
// at 150, 300, 600 and 1200 dpi. The service scans it through the SANE bridge. Two clients:
// - sane-airscan, Debian's eSCL backend, through `scanimage -d airscan:...` writing the image it
//   decoded, total time of the command (its capabilities, status, job, document and deletion);
//   aim <= 1.5 x;
// - a bare client timed from POST ScanJobs to the last byte of NextDocument, which shows what the
//   service itself costs; aim <= 1.2 x.
// The reference is `scanimage -d test --format=pnm | cjpeg` of the same area, resolution and
// mode with the encoder settings the service uses (quality 90, floating-point DCT, baseline),
// total time. Runs are interleaved; the minimum and the median of each are shown, and the aims
// are judged on the medians. Exits 1 with "over the aim" when one is missed. Run it pinned, e.g.
// `taskset -c 2,3 build/bench/escl_bench --runs 5`.
//
//   escl_bench [--runs N] [--dpi D]   (installs the build tree as the end-to-end tests do)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr double kAirscanAim = 1.5;
constexpr double kBareAim = 1.2;
// 200 mm in 1/300 inch, as eSCL gives a region.
constexpr int kSide300 = 2362;
constexpr char kAreaMm[] = " -l 0 -t 0 -x 200 -y 200";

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

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct BareTimes {
  double first = -1;  // seconds from POST ScanJobs to NextDocument's first byte
  double last = -1;   // ... to its last byte
  std::size_t bytes = 0;
};

// GET `target` on a connection of its own, timed from `start`: when the reply's first byte came
// and when the connection ended; the status, or 0.
int TimedGet(std::uint16_t port, const std::string& target, Clock::time_point start, BareTimes& t) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  static char buffer[1 << 16];
  std::string head;
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (total == 0) t.first = Seconds(start);
    if (head.size() < 12) head.append(buffer, std::min<std::size_t>(n, 12));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  t.last = Seconds(start);
  t.bytes = total;
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

// POST ScanJobs, then NextDocument until it is the document; false on failure.
bool BareScan(std::uint16_t port, int dpi, BareTimes& t) {
  const auto start = Clock::now();
  const auto posted = HttpRequest(port, "POST", "/eSCL/ScanJobs", Settings(dpi));
  if (!posted || posted->status != 201) return false;
  std::string job = quillet::e2e::HeaderValue(*posted, "Location");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  if (job.starts_with(origin)) job = job.substr(origin.size());
  for (int i = 0; i < 6000; ++i) {
    const int status = TimedGet(port, job + "/NextDocument", start, t);
    if (status == 200) {
      HttpRequest(port, "DELETE", job, "");
      return true;
    }
    if (status != 503) return false;
  }
  return false;
}

double TimeShell(const std::string& cmd) {
  const auto start = Clock::now();
  return std::system(cmd.c_str()) == 0 ? Seconds(start) : -1;
}

struct Row {
  std::vector<double> airscan, bare, first, direct;
};

void Print(const char* what, int dpi, const std::vector<double>& v, const std::vector<double>& ref,
           double aim, bool& missed) {
  const double ratio = Median(v) / Median(ref);
  const bool over = ratio > aim;
  missed = missed || over;
  std::printf("%4d dpi  %-12s %7.3f / %7.3f s   %5.2f x (min %5.2f x, aim <= %.1f)%s\n", dpi, what,
              *std::min_element(v.begin(), v.end()), Median(v), ratio,
              *std::min_element(v.begin(), v.end()) / *std::min_element(ref.begin(), ref.end()),
              aim, over ? "   over the aim" : "");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  int runs = 3;
  std::vector<int> resolutions = {150, 300, 600, 1200};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--dpi") resolutions = {std::atoi(argv[i + 1])};
  }
  quillet::e2e::Machine m;
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  if (!quillet::bench::InstallWithSaneTestDevice(m)) return 1;
  m.StartService();
  if (!m.WaitForLogMessage("Server started")) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-escl-bench-" + std::to_string(getpid()));
  const fs::path conf = quillet::bench::ColourPatternDevice(dir);
  const fs::path air = dir / "airscan";
  fs::create_directories(air);
  std::ofstream(air / "dll.conf") << "airscan\n";
  std::ofstream(air / "airscan.conf") << "[devices]\n\"Bench\" = http://127.0.0.1:" << port
                                      << "/eSCL, eSCL\n\n[options]\ndiscovery = disable\n";
  const fs::path out = dir / "out";

  bool missed = false;
  std::printf(
      "%d run(s) each; 200 mm square colour from SANE's test device (colour pattern); "
      "min / median\n",
      runs);
  for (const int dpi : resolutions) {
    const std::string res = " --mode Color --resolution " + std::to_string(dpi) + kAreaMm;
    const std::string airscan = "SANE_CONFIG_DIR=" + air.string() + " HOME=" + dir.string() +
                                " scanimage -d 'airscan:e0:Bench'" + res +
                                " --format=pnm > /dev/null 2>&1";
    const std::string direct = "SANE_CONFIG_DIR=" + conf.string() + " scanimage -d test" + res +
                               " --format=pnm 2>/dev/null | cjpeg -quality 90 -dct float "
                               "-baseline > " +
                               out.string() + ".jpg";
    Row row;
    BareTimes t;
    bool failed = false;
    for (int i = 0; i < runs && !failed; ++i) {
      const double a = TimeShell(airscan);
      const double b = BareScan(port, dpi, t) ? t.last : -1;
      const double d = TimeShell(direct);
      if (a < 0 || b < 0 || d < 0) {
        std::printf("%4d dpi, run %d: %s failed   over the aim\n", dpi, i + 1,
                    a < 0   ? "the sane-airscan scan"
                    : b < 0 ? "the bare eSCL scan"
                            : "scanimage | cjpeg");
        failed = missed = true;
        break;
      }
      row.airscan.push_back(a);
      row.bare.push_back(b);
      row.first.push_back(t.first);
      row.direct.push_back(d);
    }
    if (failed) continue;
    std::error_code ec;
    std::printf(
        "%4d dpi  %-12s %7.3f / %7.3f s   (JPEG %ju KiB; %zu KiB received from the service)\n", dpi,
        "scanimage|cjpeg", *std::min_element(row.direct.begin(), row.direct.end()),
        Median(row.direct),
        static_cast<std::uintmax_t>(fs::file_size(out.string() + ".jpg", ec) / 1024),
        t.bytes / 1024);
    Print("sane-airscan", dpi, row.airscan, row.direct, kAirscanAim, missed);
    Print("bare eSCL", dpi, row.bare, row.direct, kBareAim, missed);
    std::printf("%4d dpi  %-12s %7.3f / %7.3f s   NextDocument's first byte after POST\n", dpi, "",
                *std::min_element(row.first.begin(), row.first.end()), Median(row.first));
  }
  m.StopService();
  fs::remove_all(dir);
  std::printf("aims: sane-airscan <= %.1f x, the bare client <= %.1f x scanimage | cjpeg%s\n",
              kAirscanAim, kBareAim, missed ? " (missed: over the aim, see above)" : "");
  return missed ? 1 : 0;
}
