// The cost of one activity-log line in a log that really holds 100 000 and 1 000 000 lines:
// WriteLog beside one plain write() of the same bytes to a file opened with O_APPEND, and the
// first line after another program appended a line, and 66 MB, to the log. Figures only: what
// users feel is the requests' throughput, not a line's microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/program_folder.h"
#include "service/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Fill(const fs::path& path, int lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    out << "12/19/26 02:42:45 Wait...scanning is not complete... 192.168.1." << (i % 250) << "\r\n";
  }
}

double Micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median of `rounds` rounds of `reps` calls, in microseconds per call.
template <typename F>
double MicrosPerLine(int rounds, int reps, F&& f) {
  std::vector<double> r;
  for (int k = 0; k < rounds; ++k) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    r.push_back(Micros(start) / reps);
  }
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  quillet::SetProgramFolderForTesting(dir);
  const fs::path path = quillet::LogFilePath();
  const fs::path plain = dir / "plain.log";
  const std::string message = "Wait...scanning is not complete... 192.168.1.20";

  std::printf("%-14s %12s %12s %8s   %14s %16s\n", "lines in log", "WriteLog us", "write() us",
              "ratio", "after other us", "after 66 MB us");
  for (int existing : {100000, 1000000}) {
    Fill(path, existing);
    Fill(plain, existing);
    // The first line meets a file this writer did not leave; the lines after it are timed.
    quillet::WriteLog(message);
    const double ours = MicrosPerLine(7, 2000, [&] { quillet::WriteLog(message); });

    const int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string line = quillet::DateTimeText(quillet::NowLocal()) + " " + message + "\r\n";
    const double reference = MicrosPerLine(7, 2000, [&] {
      if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
    });
    ::close(fd);

    // Another program appends a line; the next line of ours is timed (best of a few).
    double after_other = 1e9;
    for (int k = 0; k < 5; ++k) {
      std::ofstream(path, std::ios::binary | std::ios::app) << "another program's line\r\n";
      const auto start = Clock::now();
      quillet::WriteLog(message);
      after_other = std::min(after_other, Micros(start));
    }
    // And 66 MB of lines (a million of them) at once.
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      const std::string other(66, 'x');
      for (int i = 0; i < 1000000; ++i) out << other.substr(0, 64) << "\r\n";
    }
    const auto start = Clock::now();
    quillet::WriteLog(message);
    const double after_bulk = Micros(start);
    std::printf("%-14d %12.2f %12.2f %8.2f   %14.1f %16.1f\n", existing, ours, reference,
                ours / reference, after_other, after_bulk);
  }
  quillet::DeleteLogFile();
  fs::remove_all(dir);
  return 0;
}
