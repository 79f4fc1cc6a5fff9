// Image finishing on Letter pages at 300 and 600 dpi colour: the time from the end of a transfer
// to ImageReady, against cjpeg making the same JPEG from the same BMP in the same run, and the
// peak memory of finishing against the size of the raw bitmap.
//
//   finishing_bench [--runs N] [--cjpeg PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/bmp_file.h"
#include "service/image_finishing.h"
#include "service/main_loop.h"
#include "service/scan_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A page with what scans hold: paper white, smooth tone, and fine detail.
std::vector<std::uint8_t> PageDib(int width, int height) {
  const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
  std::vector<std::uint8_t> dib(40 + stride * height, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(dib.data() + at, &v, 4); };
  put32(0, 40);
  put32(4, static_cast<std::uint32_t>(width));
  put32(8, static_cast<std::uint32_t>(height));
  dib[12] = 1;
  dib[14] = 24;
  put32(20, static_cast<std::uint32_t>(stride * height));
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dib.data() + 40 + stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 29);  // 0..7: sensor noise
      int r = 245, g = 243, b = 238;
      if (y > height / 8 && y < height / 2) {  // a photograph
        r = (x * 255 / width + noise * 3) & 0xFF;
        g = (y * 255 / height + noise * 2) & 0xFF;
        b = ((x + y) * 255 / (width + height)) & 0xFF;
      } else if ((y / 12) % 3 == 0 && ((x / 7) % 5 != 0) && ((seed >> 20) & 3) == 0) {
        r = g = b = 30;  // lines of text
      }
      row[3 * x] = static_cast<std::uint8_t>(std::min(255, b + noise));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::min(255, g + noise));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::min(255, r + noise));
    }
  }
  return dib;
}

// Runs a command and measures its wall time.
double TimeChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

// The peak resident size of a command, in KiB, through this program's --measure mode.
long PeakKib(const std::vector<std::string>& argv) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command = "'" + self + "' --measure";
  for (const auto& a : argv) command += " '" + a + "'";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen");
  long kib = -1;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
  if (pclose(p) != 0) throw std::runtime_error(argv[0] + " failed");
  return kib;
}

void CopyFile(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes: finishing alone in a fresh process, and the same process doing nothing, so
  // that the difference of their peak resident sizes is the memory of finishing.
  if (argc == 5 && std::strcmp(argv[1], "--finish-child") == 0) {
    const int dpi = std::atoi(argv[4]);
    quillet::ConvertBmpToJpeg(argv[2], argv[3], [dpi] { return dpi; });
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--idle-child") == 0) return 0;
  // Runs a command from this small fresh process and prints its peak resident size in KiB (a
  // child started straight from the benchmark would inherit the benchmark's own peak).
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }

  int runs = 5;
  std::string cjpeg = "/usr/bin/cjpeg";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cjpeg") == 0) cjpeg = argv[i + 1];
  }
  if (!fs::exists(cjpeg)) {
    std::fprintf(stderr, "finishing_bench: %s not found (libjpeg-turbo-progs)\n", cjpeg.c_str());
    return 2;
  }
  char dir_template[] = "/tmp/quillet-finishing-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 2;
  const fs::path dir = dir_template;
  setenv("QUILLET_ROOT", (dir / "root").c_str(), 1);

  quillet::MainLoop loop("QuilletServer");
  quillet::ScanSession session(loop, nullptr, [](std::string_view) {});

  std::printf("%-22s %10s %10s %8s   %12s %12s %8s\n", "page", "ours s", "cjpeg s", "ratio",
              "raw MiB", "peak MiB", "ratio");
  for (int dpi : {300, 600}) {
    const int width = 17 * dpi / 2, height = 11 * dpi;
    const fs::path master = dir / "master.bmp";
    const fs::path bmp = dir / "scan.bmp";
    const fs::path jpeg = dir / "scan.jpg";
    std::vector<std::uint8_t> dib = PageDib(width, height);
    quillet::SaveDibAsBmp(dib, master);
    const double raw = static_cast<double>(width) * height * 3;

    quillet::SessionRecord r;
    r.ScanResolution = dpi;
    session.SetRecordForTesting(r);
    const auto resolution = [&session] { return session.ScanResolution(); };

    double ours = 1e9, native = 1e9, reference = 1e9;
    for (int run = 0; run < runs; ++run) {
      CopyFile(master, bmp);
      // File transfer: the BMP is on disk; finishing runs, then the image is announced.
      auto start = Clock::now();
      quillet::ConvertBmpToJpeg(bmp, jpeg, resolution);
      session.MarkImageReady(0, "tmp/0.jpg", jpeg.string());
      ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
      session.Timer2().Disarm();

      // Native transfer: the delivered bitmap is saved first.
      start = Clock::now();
      quillet::SaveDibAsBmp(dib, bmp);
      quillet::ConvertBmpToJpeg(bmp, jpeg, resolution);
      session.MarkImageReady(0, "tmp/0.jpg", jpeg.string());
      native = std::min(native, std::chrono::duration<double>(Clock::now() - start).count());
      session.Timer2().Disarm();

      reference = std::min(
          reference, TimeChild({cjpeg, "-quality", "90", "-dct", "float", "-baseline", "-outfile",
                                (dir / "cjpeg.jpg").string(), master.string()}));
    }
    dib.clear();
    dib.shrink_to_fit();

    CopyFile(master, bmp);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const long idle_kib = PeakKib({self, "--idle-child"});
    const long peak_kib =
        PeakKib({self, "--finish-child", bmp.string(), jpeg.string(), std::to_string(dpi)}) -
        idle_kib;
    const long cjpeg_kib = PeakKib({cjpeg, "-quality", "90", "-dct", "float", "-baseline",
                                    "-outfile", (dir / "cjpeg.jpg").string(), master.string()});
    const double mib = 1024.0 * 1024.0;
    char name[64];
    std::snprintf(name, sizeof name, "Letter %d dpi (file)", dpi);
    std::printf("%-22s %10.3f %10.3f %8.2f   %12.1f %12.1f %8.2f\n", name, ours, reference,
                ours / reference, raw / mib, peak_kib * 1024.0 / mib, peak_kib * 1024.0 / raw);
    std::snprintf(name, sizeof name, "Letter %d dpi (native)", dpi);
    std::printf("%-22s %10.3f %10.3f %8.2f\n", name, native, reference, native / reference);
    std::printf("%-22s %10s %10s %8s   %12.1f %12.1f %8.2f\n", "  cjpeg itself", "", "", "",
                raw / mib, cjpeg_kib * 1024.0 / mib, cjpeg_kib * 1024.0 / raw);
  }
  std::printf("aims: time ratio <= 1.10, peak ratio <= 2.50 (of the raw bitmap)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
