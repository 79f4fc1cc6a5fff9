// Sixteen people pressing Scan on the page at once, against sixteen scans one after another.
// Each client does what the page does: STARTSCAN asking for a place in line (a busy reply is
// asked again 5 s later), GETIMAGE with its id every 500 ms until complete, then the download.
// The reference is the same client alone, sixteen times in a row, on the same service. Prints
// the ratio of the crowd's wall time to the sum of the single scans (aim <= 1.20), the slowest
// client's time, and whether every client got an image of its own (nothing lost, nobody
// starved).
//
// Then both doors at once: 10 page-like clients and 3 eSCL clients (POST ScanJobs, asked again
// 2 s after a 503, then NextDocument until the document comes) each scan again and again for
// --mixed-seconds; prints how many images each client got. Aim: every client gets some, and the
// fewest any client got is at least half the most, whichever door it used.
//
//   queue_bench [--clients N] [--dpi D] [--mixed-seconds S]
//   (installs the build tree as the end-to-end tests do)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace {

using quillet::e2e::HttpGet;
using quillet::e2e::JsonMember;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Outcome {
  double seconds = -1;  // from the first STARTSCAN to the downloaded image; < 0: lost
  std::string id;
  std::string src;
};

// One page-like client.
Outcome PageClient(std::uint16_t port, int dpi) {
  Outcome out;
  const auto start = Clock::now();
  const std::string query = "/cmd?STARTSCAN;" + std::to_string(dpi) + ";0|0|8.5|11;COLOR;QUEUE";
  for (int tries = 0; out.id.empty() && tries < 120; ++tries) {
    const auto r = HttpGet(port, query);
    if (!r) return out;
    out.id = JsonMember(r->body, "id");
    if (out.id.empty()) std::this_thread::sleep_for(5s);  // the busy reply: the page's beat
  }
  if (out.id.empty()) return out;
  for (int i = 0; i < 2400 && out.src.empty(); ++i) {
    std::this_thread::sleep_for(500ms);
    const auto r = HttpGet(port, "/cmd?GETIMAGE;" + out.id);
    if (!r || r->body.empty() || r->body.find("\"100\"") != std::string::npos) return out;
    out.src = JsonMember(r->body, "src");
  }
  const auto image = HttpGet(port, "/" + out.src);
  if (image && image->status == 200 && image->body.size() > 100) {
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return out;
}

std::string EsclSettings(int dpi) {
  const std::string d = std::to_string(dpi);
  return R"(<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" )"
         R"(xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:ScanRegions><pwg:ScanRegion>)"
         R"(<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>)"
         R"(<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width>)"
         R"(<pwg:Height>3300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>)"
         R"(<scan:ColorMode>RGB24</scan:ColorMode><scan:XResolution>)" +
         d + "</scan:XResolution><scan:YResolution>" + d +
         "</scan:YResolution></scan:ScanSettings>";
}

// One eSCL client's scan: whether its document came.
bool EsclClient(std::uint16_t port, int dpi, Clock::time_point until) {
  std::string job;
  while (job.empty() && Clock::now() < until) {
    const auto posted =
        quillet::e2e::HttpRequest(port, "POST", "/eSCL/ScanJobs", EsclSettings(dpi));
    if (!posted) return false;
    if (posted->status == 201) {
      job = quillet::e2e::HeaderValue(*posted, "Location");
    } else if (posted->status == 503) {
      std::this_thread::sleep_for(2s);  // as the OS scan clients do
    } else {
      return false;
    }
  }
  while (!job.empty()) {
    const auto r = HttpGet(port, job + "/NextDocument", 120s);
    if (!r) return false;
    if (r->status == 200) return r->body.size() > 100;
    if (r->status != 503) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  int clients = 16, dpi = 150, mixed_seconds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mixed-seconds") mixed_seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--clients") clients = std::max(2, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--dpi") dpi = std::max(50, std::atoi(argv[i + 1]));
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

  double singles = 0;
  for (int i = 0; i < clients; ++i) {
    const Outcome o = PageClient(port, dpi);
    if (o.seconds < 0) {
      std::fprintf(stderr, "single scan %d failed\n", i + 1);
      m.StopService();
      return 1;
    }
    singles += o.seconds;
  }

  std::vector<Outcome> crowd(clients);
  std::vector<std::thread> threads;
  std::latch go(clients);
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      crowd[i] = PageClient(port, dpi);
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  // Both doors, each client scanning again as soon as it has its image.
  constexpr int kPages = 10, kEscl = 3;
  std::vector<int> got(kPages + kEscl, 0);
  std::vector<int> failed(kPages + kEscl, 0);
  threads.clear();
  const auto until = Clock::now() + std::chrono::seconds(std::max(0, mixed_seconds));
  for (int i = 0; i < kPages + kEscl && mixed_seconds > 0; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < until) {
        const bool ok =
            i < kPages ? PageClient(port, dpi).seconds >= 0 : EsclClient(port, dpi, until);
        (ok ? got[i] : failed[i]) += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  m.StopService();

  int lost = 0;
  double slowest = 0;
  std::set<std::string> images;
  for (const Outcome& o : crowd) {
    // An image of its own: named after its id, and nobody else's.
    const bool own =
        o.seconds >= 0 && o.src.find(o.id) != std::string::npos && images.insert(o.src).second;
    if (!own) ++lost;
    slowest = std::max(slowest, o.seconds);
  }
  const double ratio = wall / singles;
  bool missed = ratio > 1.20 || lost > 0;
  std::printf(
      "%d page-like clients at %d dpi: all done in %.2f s (%.2f s a scan); %d single scans in "
      "a row %.2f s; ratio %.2f (aim <= 1.20)%s\n",
      clients, dpi, wall, wall / clients, clients, singles, ratio,
      ratio > 1.20 ? " over the aim" : "");
  std::printf("slowest client %.2f s (%.2f x one single scan); lost or mixed: %d%s\n", slowest,
              slowest / (singles / clients), lost, lost > 0 ? " over the aim" : "");
  if (mixed_seconds > 0) {
    std::string pages, escl;
    int fewest = got[0], most = got[0];
    for (int i = 0; i < kPages + kEscl; ++i) {
      std::string& list = i < kPages ? pages : escl;
      list += (list.empty() ? "" : " ") + std::to_string(got[i]);
      if (failed[i] > 0) list += "(+" + std::to_string(failed[i]) + " failed)";
      fewest = std::min(fewest, got[i]);
      most = std::max(most, got[i]);
    }
    const bool fair = fewest > 0 && 2 * fewest >= most;
    missed = missed || !fair;
    std::printf(
        "%d s, %d page and %d eSCL clients scanning again and again: images per page "
        "client %s; per eSCL client %s (aim: fewest >= half the most)%s\n",
        mixed_seconds, kPages, kEscl, pages.c_str(), escl.c_str(), fair ? "" : " over the aim");
  }
  return missed ? 1 : 0;
}
