// The cost of one activity-log line at 10 and at 100 000 existing lines: WriteLog's append
// against a whole-file rewrite (load every line, add one, write the file back) on the same file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "common/program_folder.h"
#include "service/log.h"

namespace {

namespace fs = std::filesystem;

void Fill(const fs::path& path, int lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < lines; ++i) {
    out << "12/19/26 02:42:45 Wait...scanning is not complete... 192.168.1." << (i % 250) << "\r\n";
  }
}

// The reference: every line reads and rewrites the whole file.
void RewriteLine(const fs::path& path, const std::string& message) {
  std::vector<std::string> lines;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  lines.push_back(quillet::DateTimeText(quillet::NowLocal()) + " " + message);
  std::ostringstream text;
  for (const auto& l : lines) text << l << "\r\n";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text.str();
}

template <typename F>
double MicrosPerLine(int reps, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / reps;
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  quillet::SetProgramFolderForTesting(dir);
  const fs::path path = quillet::LogFilePath();
  const std::string message = "Wait...scanning is not complete... 192.168.1.20";

  std::printf("%-22s %14s %14s %10s\n", "existing lines", "append us/line", "rewrite us/line",
              "ratio");
  for (int existing : {10, 100000}) {
    const int reps = existing > 1000 ? 50 : 500;
    Fill(path, existing);
    quillet::DeleteLogFile();
    // The first line after start-up checks the existing file once; time the lines after it.
    quillet::WriteLog(message);
    const double append = MicrosPerLine(reps, [&] { quillet::WriteLog(message); });
    Fill(path, existing);
    const double rewrite = MicrosPerLine(reps, [&] { RewriteLine(path, message); });
    std::printf("%-22d %14.2f %14.2f %10.5f\n", existing, append, rewrite, append / rewrite);
  }
  std::printf("ratio = append cost / whole-file rewrite cost (below 1: the append is cheaper)\n");
  fs::remove_all(dir);
  return 0;
}
