// A driverless (eSCL) scan against a browser scan of the same area on the installed service with
// the virtual scanner: POST ScanJobs to the last byte of NextDocument, against STARTSCAN to the
// last byte of the image download (GETIMAGE polled as the page does). Prints the median of each
// and their ratio.
//
//   escl_bench [--runs N]        (installs the build tree as the end-to-end tests do)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace {

using quillet::e2e::HttpGet;
using quillet::e2e::HttpRequest;
using quillet::e2e::JsonMember;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSettings[] =
    R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width><pwg:Height>3300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><scan:ColorMode>RGB24</scan:ColorMode><scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution></scan:ScanSettings>)";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds from STARTSCAN to the downloaded image; < 0 on failure.
double BrowserScan(std::uint16_t port) {
  const auto start = Clock::now();
  const auto started = HttpGet(port, "/cmd?STARTSCAN;300;0|0|8.5|11;COLOR");
  const std::string id = started ? JsonMember(started->body, "id") : "";
  if (id.empty()) return -1;
  std::string src;
  for (int i = 0; i < 6000 && src.empty(); ++i) {
    const auto r = HttpGet(port, "/cmd?GETIMAGE;" + id);
    if (!r || r->body.find("\"100\"") != std::string::npos) return -1;
    src = JsonMember(r->body, "src");
    // The page asks again after a short pause.
    if (src.empty()) std::this_thread::sleep_for(50ms);
  }
  const auto image = HttpGet(port, "/" + src);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  HttpGet(port, "/cmd?STARTTRANS");
  return image && image->status == 200 ? seconds : -1;
}

// Seconds from POST ScanJobs to the fetched document; < 0 on failure.
double EsclScan(std::uint16_t port) {
  const auto start = Clock::now();
  const auto posted = HttpRequest(port, "POST", "/eSCL/ScanJobs", kSettings);
  if (!posted || posted->status != 201) return -1;
  const std::string job = quillet::e2e::HeaderValue(*posted, "Location");
  for (int i = 0; i < 600; ++i) {
    const auto r = HttpGet(port, job + "/NextDocument", 120s);
    if (!r) return -1;
    if (r->status == 200) return std::chrono::duration<double>(Clock::now() - start).count();
    if (r->status != 503) return -1;
  }
  return -1;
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
  m.SetSetting("Scanner", "Quillet Virtual Scanner");
  m.InstallTwain();
  m.AddVirtualScanner("a", {"physical_width=8.5", "physical_height=11"});
  m.InstallService();
  m.StartService();
  std::vector<double> browser, escl;
  for (int i = 0; i < runs; ++i) {
    const double b = BrowserScan(port);
    const double e = EsclScan(port);
    if (b < 0 || e < 0) {
      std::fprintf(stderr, "run %d: a scan failed\n", i + 1);
      m.StopService();
      return 1;
    }
    browser.push_back(b);
    escl.push_back(e);
  }
  m.StopService();
  const double b = Median(browser), e = Median(escl);
  std::printf(
      "300 dpi Letter colour, %d runs: browser %.3f s, eSCL %.3f s, ratio eSCL/browser %.2f\n",
      runs, b, e, e / b);
  std::printf("aim: ratio <= 1.00\n");
  return 0;
}
