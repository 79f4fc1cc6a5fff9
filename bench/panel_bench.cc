// The control panel's window with a long service log (1 000 000 lines, about 66 MB): the time
// from the program's start until the window is drawn, and the program's peak memory, against a
// minimal Qt window (a window with one label) and against the panel with an empty log, each
// measured in a process of its own in the same run.
// Usage: panel_bench [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/program_folder.h"
#include "control/main_form.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Aims: the long log makes the window at most this much slower to show than the same window with
// an empty log (the log then costs at most twice what the window costs itself), and adds at most
// this much to the program's peak memory.
constexpr double kShowAim = 3.0;
constexpr double kMemoryAimMiB = 16.0;

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One measured start: "minimal", or "panel" in the program folder `folder`.
int Child(const std::string& kind, const std::string& folder, Clock::time_point start) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "panel_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  double seconds = 0;
  if (kind == "minimal") {
    QWidget window;
    window.resize(780, 700);
    QLabel label("QuilletServer - Control", &window);
    window.show();
    window.repaint();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    quillet::SetProgramFolderForTesting(folder);
    quillet::control::TMainForm form;
    form.findChild<QTimer*>("Timer1")->stop();
    form.FormCreate();
    form.show();
    form.repaint();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("%.6f %ld\n", seconds, PeakKiB());
  return 0;
}

struct Sample {
  double seconds;
  long peak_kib;
};

Sample Run(const char* self, const std::string& kind, const std::string& folder) {
  int out[2];
  if (::pipe(out) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(self, self, "--child", kind.c_str(), folder.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(out[1]);
  char buffer[128] = {};
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(out[0], buffer + got, sizeof buffer - 1 - got)) > 0;) got += n;
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Sample sample{};
  if (std::sscanf(buffer, "%lf %ld", &sample.seconds, &sample.peak_kib) != 2) {
    std::fprintf(stderr, "the %s run failed\n", kind.c_str());
    std::exit(1);
  }
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3], start);
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  char templ[] = "/tmp/panel-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 2;
  const fs::path base = templ;
  const fs::path long_log = base / "long", empty_log = base / "empty";
  fs::create_directories(long_log);
  fs::create_directories(empty_log);
  fs::create_directories(base / "root");
  ::setenv("QUILLET_ROOT", (base / "root").c_str(), 1);
  for (const fs::path& folder : {long_log, empty_log}) {
    std::ofstream(folder / std::string(quillet::kServiceProgramName)) << "#\n";
  }
  {
    std::ofstream log(quillet::LogFileIn(long_log), std::ios::binary);
    std::string line;
    for (int i = 0; i < 1000000; ++i) {
      line = "19.12.2025 10:00:00 GET /cmd?GETPAR from 192.168.1.31 request ";
      line += std::to_string(i);
      line += "\r\n";
      log << line;
    }
  }
  std::printf("log: 1000000 lines, %.1f MB\n", fs::file_size(quillet::LogFileIn(long_log)) / 1e6);

  std::vector<double> minimal_s, empty_s, long_s, minimal_m, empty_m, long_m;
  for (int i = 0; i < runs; ++i) {
    const Sample m = Run(argv[0], "minimal", "");
    const Sample e = Run(argv[0], "panel", empty_log.string());
    const Sample l = Run(argv[0], "panel", long_log.string());
    minimal_s.push_back(m.seconds);
    empty_s.push_back(e.seconds);
    long_s.push_back(l.seconds);
    minimal_m.push_back(m.peak_kib / 1024.0);
    empty_m.push_back(e.peak_kib / 1024.0);
    long_m.push_back(l.peak_kib / 1024.0);
  }
  const double minimal = Median(minimal_s), empty = Median(empty_s), full = Median(long_s);
  std::printf(
      "shown after (median of %d): minimal window %.3f s, panel with an empty log %.3f s, "
      "panel with the long log %.3f s\n",
      runs, minimal, empty, full);
  std::printf("long log against the minimal window: %.2f x, the empty log against it: %.2f x\n",
              full / minimal, empty / minimal);
  const double ratio = full / empty;
  std::printf("long log against an empty log: %.2f x (aim <= %.1f x)%s\n", ratio, kShowAim,
              ratio > kShowAim ? " over the aim" : "");
  const double rise = Median(long_m) - Median(empty_m);
  std::printf(
      "peak memory: minimal window %.1f MiB, panel %.1f MiB with an empty log, %.1f MiB "
      "with the long log: %.1f MiB more (aim <= %.0f MiB)%s\n",
      Median(minimal_m), Median(empty_m), Median(long_m), rise, kMemoryAimMiB,
      rise > kMemoryAimMiB ? " over the aim" : "");
  fs::remove_all(base);
  return ratio > kShowAim || rise > kMemoryAimMiB ? 1 : 0;
}
