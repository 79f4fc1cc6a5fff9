// A feeder batch through the service against the same batch by scanimage and cjpeg, all on SANE's
// test device (its feeder holds ten sheets) through the SANE bridge, 300 dpi colour on a 200 mm
// square (the test device's largest page), the device drawing its colour pattern:
// - pages per minute of a 10-page batch (STARTSCAN with FEEDER, GETIMAGE polled, the second's
//   delay of the query protocol left out) against `scanimage --batch` then cjpeg of every page;
//   aim >= 0.9 x;
// - the batch's first page against a single scan of the glass through the service; aim <= 1.1 x;
// - the service's resident memory across a 50-sheet batch of the virtual scanner's feeder: its
//   growth from page 10 to page 50; aim: under 1 MiB in all (no growth per page).
// sane-airscan's eSCL scan against scanimage | cjpeg is escl_bench's.
// Pin it to the cores of the machine it stands for: `taskset -c 2,3 build/bench/feeder_bench`.
//
// Exits 1 when an aim is missed.
//
//   feeder_bench [--runs N]
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sane_device.h"
#include "tests/e2e/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using quillet::e2e::HttpGet;
using quillet::e2e::JsonMember;
using quillet::e2e::Machine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kArea[] = "0|0|7.874|7.874";  // 200 mm
constexpr char kAreaMm[] = "-l 0 -t 0 -x 200 -y 200";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Serves the SANE test device through the bridge; its port, or 0.
std::uint16_t StartWithSaneTestDevice(Machine& m) {
  const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
  m.SetSetting("Description", "Bench");
  m.SetSetting("WebPort", std::to_string(port));
  if (!quillet::bench::InstallWithSaneTestDevice(m)) return 0;
  m.StartService();
  return port;
}

struct Batch {
  bool ok = false;
  double first = 0, total = 0;  // seconds from STARTSCAN, the second's delay left out
  int pages = 0;
  long rss_at_10 = 0, rss_at_end = 0;  // KiB
};

// A feeder batch through the query commands; memory sampled as the pages come.
Batch ServiceBatch(std::uint16_t port, const std::string& query, pid_t pid) {
  Batch b;
  const auto start = Clock::now();
  const auto started = HttpGet(port, "/cmd?" + query);
  const std::string id = started ? JsonMember(started->body, "id") : "";
  if (id.empty()) return b;
  while (Seconds(start) < 600) {
    const auto r = HttpGet(port, "/cmd?GETIMAGE;" + id);
    if (!r) return b;
    const std::string pages = JsonMember(r->body, "pages");
    const int n = pages.empty() ? 0 : std::atoi(pages.c_str());
    if (n >= 1 && b.first == 0) b.first = Seconds(start) - 1.0;
    if (n >= 10 && b.rss_at_10 == 0) b.rss_at_10 = quillet::e2e::ProcStatusKib(pid, "VmRSS:");
    if (!JsonMember(r->body, "ended").empty()) {
      b.total = Seconds(start) - 1.0;
      b.pages = n;
      b.rss_at_end = quillet::e2e::ProcStatusKib(pid, "VmRSS:");
      b.ok = JsonMember(r->body, "ended") == "empty";
      return b;
    }
    std::this_thread::sleep_for(10ms);
  }
  return b;
}

// A single scan of the glass through the query commands, the second's delay left out.
double ServiceSingle(std::uint16_t port) {
  const auto start = Clock::now();
  const auto started = HttpGet(port, std::string("/cmd?STARTSCAN;300;") + kArea + ";COLOR");
  const std::string id = started ? JsonMember(started->body, "id") : "";
  while (!id.empty() && Seconds(start) < 300) {
    const auto r = HttpGet(port, "/cmd?GETIMAGE;" + id);
    if (r && !JsonMember(r->body, "src").empty()) {
      HttpGet(port, "/cmd?STARTTRANS");
      return Seconds(start) - 1.0;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

double TimeShell(const std::string& cmd) {
  const auto start = Clock::now();
  return std::system(cmd.c_str()) == 0 ? Seconds(start) : -1;
}

bool missed = false;

void Ratio(const char* what, double ratio, double aim, bool at_least) {
  const bool met = at_least ? ratio >= aim : ratio <= aim;
  missed = missed || !met;
  std::printf("%s: %.2f x (aim %s %.2f)%s\n", what, ratio, at_least ? ">=" : "<=", aim,
              met ? "" : " over the aim");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // the machine helpers report through gtest
  int runs = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path work =
      fs::temp_directory_path() / ("quillet-feeder-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path test_conf = quillet::bench::ColourPatternDevice(work / "test");
  const std::string sane = "SANE_CONFIG_DIR=" + test_conf.string() + " ";

  double best_batch = 1e9, best_ref_batch = 1e9, best_first = 1e9, best_single = 1e9;

  int pages = 0;
  for (int run = 0; run < runs; ++run) {
    Machine m;
    const std::uint16_t port = StartWithSaneTestDevice(m);
    if (port == 0) {
      std::fprintf(stderr, "no SANE bridge or test device\n");
      return 1;
    }
    const Batch b =
        ServiceBatch(port, std::string("STARTSCAN;300;") + kArea + ";COLOR;FEEDER", m.QueryPid());
    const double single = ServiceSingle(port);
    m.StopService();
    if (!b.ok || single < 0) {
      std::fprintf(stderr, "run %d: a scan through the service failed\n", run + 1);
      return 1;
    }
    const fs::path batch_dir = work / "batch";
    fs::remove_all(batch_dir);
    fs::create_directories(batch_dir);
    const double ref_batch = TimeShell(
        sane +
        "scanimage -d test --source 'Automatic Document Feeder' --mode Color "
        "--resolution 300 " +
        kAreaMm + " --format=pnm --batch=" + (batch_dir / "p%d.pnm").string() +
        " >/dev/null 2>&1; for f in " + batch_dir.string() +
        "/p*.pnm; do cjpeg -quality 90 -dct float -baseline \"$f\" > \"$f.jpg\" || exit 1; done");
    int ref_pages = 0;
    for (const auto& e : fs::directory_iterator(batch_dir))
      ref_pages += e.path().extension() == ".jpg";
    if (ref_pages != 10) {
      std::fprintf(stderr, "run %d: scanimage --batch gave %d pages, not 10\n", run + 1, ref_pages);
      return 1;
    }
    if (ref_batch < 0) {
      std::fprintf(stderr, "run %d: the reference failed\n", run + 1);
      return 1;
    }
    pages = b.pages;
    best_batch = std::min(best_batch, b.total);
    best_first = std::min(best_first, b.first);
    best_single = std::min(best_single, single);
    best_ref_batch = std::min(best_ref_batch, ref_batch);
  }

  // Memory across a 50-sheet batch of the virtual scanner's feeder.
  long rise_kib = -1;
  {
    Machine m;
    const std::uint16_t port = quillet::e2e::FreeLoopbackPort();
    m.SetSetting("Description", "Bench");
    m.SetSetting("WebPort", std::to_string(port));
    m.SetSetting("Scanner", "Quillet Virtual Scanner");
    m.InstallTwain();
    m.AddVirtualScanner(
        "a", {"physical_width=8.5", "physical_height=11", "feeder=simplex", "sheets=50"});
    m.InstallService();
    m.StartService();
    const Batch b = ServiceBatch(port, "STARTSCAN;300;0|0|8.5|11;COLOR;FEEDER", m.QueryPid());
    m.StopService();
    if (b.ok && b.pages == 50) rise_kib = b.rss_at_end - b.rss_at_10;
  }
  fs::remove_all(work);

  std::printf(
      "%d run(s), best of each; SANE test device through the bridge, 300 dpi colour, "
      "200 x 200 mm\n",
      runs);
  std::printf(
      "batch of %d pages: service %.2f s (%.1f pages/min), scanimage --batch + cjpeg %.2f s "
      "(%.1f pages/min)\n",
      pages, best_batch, pages * 60 / best_batch, best_ref_batch, 10 * 60 / best_ref_batch);
  Ratio("pages per minute, service / scanimage --batch + cjpeg", best_ref_batch / best_batch, 0.9,
        true);
  std::printf("first page %.2f s, single glass scan %.2f s\n", best_first, best_single);
  Ratio("first page / single scan", best_first / best_single, 1.1, false);
  if (rise_kib < 0) {
    std::printf("memory: the 50-sheet batch did not complete   over the aim\n");
    missed = true;
  } else {
    missed = missed || rise_kib >= 1024;
    std::printf("memory from page 10 to page 50 of a 50-sheet batch: %+ld KiB (aim < 1024 KiB)%s\n",
                rise_kib, rise_kib < 1024 ? "" : " over the aim");
  }
  return missed ? 1 : 0;
}
