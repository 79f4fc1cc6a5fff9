// Text recognition and PDF building of the documents, against their references in the same run:
//   1. one 300 dpi Letter page through the service's recognition pool (one thread) against the
//      `tesseract` command on the same JPEG (aim: throughput >= 0.9 x the command's);
//   2. a 4-page document on the pool's threads against its pages one after another
//      (aim: <= 0.6 x, with two cores; run it pinned: taskset -c 8,9 build/bench/ocr_bench);
//   3. the rise of the process's peak memory while a 50-page searchable PDF is written, against
//      one page's raw bitmap (aim: < 2 x).
// Usage: ocr_bench [--runs N]. Needs poppler-utils, libjpeg-turbo-progs and tesseract-ocr.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/documents/pdf_document.h"
#include "service/documents/recognition_pool.h"
#include "service/documents/text_recognition.h"
#include "tests/service/documents/text_page.h"
#include "tests/support/run_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillet::testing::RunProcess;
using namespace quillet::documents;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A figure of /proc/self/status in KiB ("VmHWM:", "VmRSS:").
long Kib(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  }
  return 0;
}

// A Letter page of 40 lines of text at 300 dpi grey, as a scan's JPEG.
fs::path MakePage(const fs::path& dir) {
  std::string content;
  for (int i = 0; i < 40; ++i) {
    content += "BT /F1 11 Tf 72 " + std::to_string(740 - 16 * i) + " Td (Line " +
               std::to_string(i + 1) +
               ": the quick brown fox jumps over the lazy dog, invoice 4711 of 2025.) Tj ET ";
  }
  const std::string pdf =
      quillet::documents::testing::OnePagePdf(content, "[0 0 612 792]");
  std::ofstream(dir / "page.pdf", std::ios::binary) << pdf;
  RunProcess({"/usr/bin/pdftoppm", "-r", "300", "-gray", "-singlefile", (dir / "page.pdf").string(),
              (dir / "page").string()});
  const auto jpeg = RunProcess({"/usr/bin/cjpeg", "-quality", "90", (dir / "page.pgm").string()});
  std::string bytes = jpeg.out;
  if (bytes.size() > 20 && bytes.compare(6, 4, "JFIF") == 0) {
    bytes[13] = 1, bytes[14] = 1, bytes[15] = 44, bytes[16] = 1, bytes[17] = 44;  // 300 dpi
  }
  std::ofstream(dir / "1.jpg", std::ios::binary) << bytes;
  return dir / "1.jpg";
}

// Waits until every page's text is there.
void WaitDone(const RecognitionPool& pool, const std::vector<fs::path>& pages) {
  for (;;) {
    bool all = true;
    for (const auto& p : pages) all = all && pool.State(p, "eng") == TextState::kDone;
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Clear(const std::vector<fs::path>& pages) {
  for (const auto& p : pages) fs::remove(TextFile(p, "eng"));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (::access("/usr/bin/tesseract", X_OK) != 0 || ::access("/usr/bin/pdftoppm", X_OK) != 0) {
    std::fprintf(stderr, "ocr_bench needs tesseract-ocr and poppler-utils\n");
    return 2;
  }
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  const int cores = CPU_COUNT(&cpus);
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-ocr-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path page = MakePage(dir);
  std::vector<fs::path> pages = {page};
  for (int i = 2; i <= 50; ++i) {
    pages.push_back(dir / (std::to_string(i) + ".jpg"));
    fs::copy_file(page, pages.back());
  }
  const double raw_kib = 2550.0 * 3300 * 3 / 1024;  // one Letter page at 300 dpi, colour

  // 3. A 50-page searchable PDF, in a child whose peak starts at what it inherited: the rise
  // is what writing the PDF adds.
  RecognizeToFile(page, "eng");
  for (std::size_t i = 1; i < pages.size(); ++i) {
    fs::copy_file(TextFile(page, "eng"), TextFile(pages[i], "eng"));
  }
  std::fflush(stdout);
  bool missed = false;
  if (const pid_t child = fork(); child == 0) {
    const long before = Kib("VmRSS:");
    std::vector<PdfPage> list;
    for (const auto& p : pages) list.push_back({p, 0, TextFile(p, "eng")});
    const int fd = ::open((dir / "doc.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WritePdf(fd, list, {});
    ::close(fd);
    const double rise = Kib("VmHWM:") - before;
    std::printf(
        "50-page searchable PDF (%.1f MiB): peak memory rise %.2f MiB = %.3f x one page's "
        "raw bitmap (%.1f MiB; aim < 2)%s\n",
        fs::file_size(dir / "doc.pdf") / 1048576.0, rise / 1024, rise / raw_kib, raw_kib / 1024,
        rise / raw_kib >= 2 ? "   over the aim" : "");
    std::fflush(stdout);
    _exit(rise / raw_kib >= 2 ? 1 : 0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
    missed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }

  // 1. One page: the pool against the command, best of the runs. The command runs without
  // OpenMP's threads (OMP_THREAD_LIMIT=1), as Tesseract's maintainers advise; their own builds
  // have left OpenMP out by default since 5.1, and on two cores it made the command about six
  // times slower.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  double command = 1e9, service = 1e9;
  {
    RecognitionPool pool(1);
    pool.Request(page, "eng");  // the engine's start, left out of the figures
    WaitDone(pool, {page});
    for (int r = 0; r < runs; ++r) {
      const auto a = Clock::now();
      RunProcess({"/usr/bin/tesseract", page.string(), (dir / "out").string(), "-l", "eng"});
      const auto b = Clock::now();
      command = std::min(command, Seconds(a, b));
      Clear({page});
      const auto c = Clock::now();
      pool.Request(page, "eng");
      WaitDone(pool, {page});
      service = std::min(service, Seconds(c, Clock::now()));
    }
  }
  std::printf(
      "one 300 dpi Letter page, %d core(s): service %.3f s, tesseract command %.3f s: "
      "throughput %.2f x the command's (aim >= 0.9)%s\n",
      cores, service, command, command / service, command / service < 0.9 ? "   over the aim" : "");
  missed = missed || command / service < 0.9;

  // 2. Four pages at once against one after another.
  const std::vector<fs::path> four(pages.begin(), pages.begin() + 4);
  double parallel = 1e9, sequential = 1e9;
  {
    RecognitionPool one(1), pool(std::min(cores, 4));
    one.Request(page, "eng");
    for (const auto& p : four) pool.Request(p, "eng");  // engines started on every thread
    WaitDone(one, {page});
    WaitDone(pool, four);
    for (int r = 0; r < runs; ++r) {
      Clear(four);
      auto a = Clock::now();
      for (const auto& p : four) {
        one.Request(p, "eng");
        WaitDone(one, {p});
      }
      sequential = std::min(sequential, Seconds(a, Clock::now()));
      Clear(four);
      a = Clock::now();
      for (const auto& p : four) pool.Request(p, "eng");
      WaitDone(pool, four);
      parallel = std::min(parallel, Seconds(a, Clock::now()));
    }
  }
  std::printf(
      "4-page document on %d core(s): %.3f s against %.3f s one after another: %.2f x "
      "(aim <= 0.6 on 2 cores)%s\n",
      cores, parallel, sequential, parallel / sequential,
      cores >= 2 && parallel / sequential > 0.6 ? "   over the aim" : "");
  missed = missed || (cores >= 2 && parallel / sequential > 0.6);
  fs::remove_all(dir);
  return missed ? 1 : 0;
}
