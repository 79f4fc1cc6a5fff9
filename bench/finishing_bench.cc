// Image finishing on Letter pages at 300 and 600 dpi colour: the time from the end of a transfer
// (a BMP file, or a bitmap in memory for native transfer) to ImageReady, against cjpeg making the
// same JPEG in the same run, fed the same pixels as a top-down stream (PPM on its standard input)
// and, for comparison, from the BMP; and the peak memory of finishing against the raw bitmap.
// Each aim is printed with its ratio, and "over the aim" where it is missed. The JPEG is checked
// to be cjpeg's, byte for byte, once cjpeg's density is set to the scan resolution.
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
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/bmp_file.h"
#include "service/image_finishing.h"
#include "service/main_loop.h"
#include "service/scan_session.h"
#include "tests/support/bmp_writer.h"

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

// Runs a command (its standard input from `input` unless empty) and measures its wall time.
double TimeChild(const std::vector<std::string>& argv, const std::string& input = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

// The peak resident size of a command, in KiB, through this program's --measure mode.
long PeakKib(const std::vector<std::string>& argv, const std::string& input = {}) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command = "'" + self + "' --measure";
  for (const auto& a : argv) command += " '" + a + "'";
  if (!input.empty()) command += " < '" + input + "'";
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

// The bottom-up BGR rows of `dib` (as PageDib makes it) as a binary PPM: top-down RGB.
void SavePpm(const std::vector<std::uint8_t>& dib, int width, int height, const fs::path& path) {
  const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = dib.data() + 40 + stride * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = in[3 * x + 2];
      row[3 * x + 1] = in[3 * x + 1];
      row[3 * x + 2] = in[3 * x];
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// cjpeg's stream with its JFIF density set to `dpi` dots per inch, as finishing sets it.
std::string WithDensity(std::string jpeg, int dpi) {
  const std::size_t k = jpeg.find(std::string("JFIF\0", 5));
  if (k == std::string::npos || k > 50 || k + 12 > jpeg.size()) return jpeg;
  jpeg[k + 7] = 1;
  jpeg[k + 8] = static_cast<char>(dpi >> 8);
  jpeg[k + 9] = static_cast<char>(dpi & 0xFF);
  jpeg[k + 10] = static_cast<char>(dpi >> 8);
  jpeg[k + 11] = static_cast<char>(dpi & 0xFF);
  return jpeg;
}

constexpr double kTimeAim = 1.15;  // of the streaming reference
constexpr double kPeakAim = 0.10;  // of the raw bitmap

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
  // Native transfer: the page as the source delivers it in memory, then finished or not; the
  // difference is the memory finishing adds to the delivered bitmap.
  if (argc == 5 && std::strcmp(argv[1], "--native-child") == 0) {
    const int dpi = std::atoi(argv[2]);
    const std::vector<std::uint8_t> dib = PageDib(17 * dpi / 2, 11 * dpi);
    if (std::strcmp(argv[4], "finish") == 0) {
      quillet::ConvertDibToJpeg(dib, argv[3], [dpi] { return dpi; });
    }
    return 0;
  }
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
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double mib = 1024.0 * 1024.0;
  bool all_identical = true;
  bool missed = false;  // an aim of ours

  std::printf(
      "best of %d runs; streaming reference: cjpeg -quality 90 -dct float -baseline < PPM\n", runs);
  std::printf("%-24s %9s %9s %9s %8s   %9s %9s %8s\n", "Letter colour", "ours s", "stream s",
              "BMP s", "ratio", "raw MiB", "peak MiB", "ratio");
  for (int dpi : {300, 600}) {
    const int width = 17 * dpi / 2, height = 11 * dpi;
    const fs::path master = dir / "master.bmp";
    const fs::path ppm = dir / "master.ppm";
    const fs::path bmp = dir / "scan.bmp";
    const fs::path jpeg = dir / "scan.jpg";
    const fs::path native_jpeg = dir / "native.jpg";
    const fs::path from_ppm = dir / "cjpeg-ppm.jpg";
    const fs::path from_bmp = dir / "cjpeg-bmp.jpg";
    std::vector<std::uint8_t> dib = PageDib(width, height);
    quillet::testing::WriteDibAsBmp(dib, master);
    SavePpm(dib, width, height, ppm);
    const double raw = static_cast<double>(width) * height * 3;
    const std::vector<std::string> cjpeg_args = {cjpeg,   "-quality",  "90",      "-dct",
                                                 "float", "-baseline", "-outfile"};
    auto with_output = [&](const fs::path& out) {
      std::vector<std::string> a = cjpeg_args;
      a.push_back(out.string());
      return a;
    };

    quillet::SessionRecord r;
    r.Request.resolution = dpi;
    session.SetRecordForTesting(r);
    const auto resolution = [&session] { return session.ScanResolution(); };

    double ours = 1e9, native = 1e9, stream = 1e9, from_file = 1e9;
    for (int run = 0; run < runs; ++run) {
      CopyFile(master, bmp);
      // File transfer: the BMP is on disk; finishing runs, then the image is announced.
      auto start = Clock::now();
      quillet::ConvertBmpToJpeg(bmp, jpeg, resolution);
      session.MarkImageReady(0, "tmp/0.jpg", jpeg.string());
      ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
      session.Timer2().Disarm();

      // Native transfer: the delivered bitmap is encoded where it lies.
      start = Clock::now();
      quillet::ConvertDibToJpeg(dib, native_jpeg, resolution);
      session.MarkImageReady(0, "temp/0.jpg", native_jpeg.string());
      native = std::min(native, std::chrono::duration<double>(Clock::now() - start).count());
      session.Timer2().Disarm();

      stream = std::min(stream, TimeChild(with_output(from_ppm), ppm.string()));
      std::vector<std::string> on_bmp = with_output(from_bmp);
      on_bmp.push_back(master.string());
      from_file = std::min(from_file, TimeChild(on_bmp));
    }
    dib.clear();
    dib.shrink_to_fit();

    const std::string expected = WithDensity(ReadAll(from_ppm), dpi);
    const bool identical = ReadAll(jpeg) == expected && ReadAll(native_jpeg) == expected &&
                           WithDensity(ReadAll(from_bmp), dpi) == expected;
    all_identical = all_identical && identical;

    CopyFile(master, bmp);
    const long idle_kib = PeakKib({self, "--idle-child"});
    const long file_kib =
        PeakKib({self, "--finish-child", bmp.string(), jpeg.string(), std::to_string(dpi)}) -
        idle_kib;
    const std::string dpi_text = std::to_string(dpi);
    const long native_kib =
        PeakKib({self, "--native-child", dpi_text, native_jpeg.string(), "finish"}) -
        PeakKib({self, "--native-child", dpi_text, native_jpeg.string(), "hold"});
    const long stream_kib = PeakKib(with_output(from_ppm), ppm.string());
    std::vector<std::string> on_bmp = with_output(from_bmp);
    on_bmp.push_back(master.string());
    const long bmp_kib = PeakKib(on_bmp);

    char name[64];
    // Our rows end with each aim's verdict; the references' rows show their own ratios.
    auto row = [&](const char* what, double seconds, long kib, bool ours_row) {
      std::snprintf(name, sizeof name, "%d dpi %s", dpi, what);
      const double peak = kib * 1024.0;
      std::printf("%-24s %9.3f %9s %9s %7.2fx   %9.1f %9.1f %7.3fx", name, seconds,
                  ours_row ? std::to_string(stream).substr(0, 5).c_str() : "",
                  ours_row ? std::to_string(from_file).substr(0, 5).c_str() : "", seconds / stream,
                  raw / mib, peak / mib, peak / raw);
      if (ours_row) {
        missed = missed || seconds / stream > kTimeAim || peak / raw > kPeakAim;
        std::printf("  time %s, peak %s",
                    seconds / stream <= kTimeAim ? "within the aim" : "over the aim",
                    peak / raw <= kPeakAim ? "within the aim" : "over the aim");
      }
      std::printf("\n");
    };
    row("file transfer", ours, file_kib, true);
    row("native transfer", native, native_kib, true);
    row("cjpeg < PPM", stream, stream_kib, false);
    row("cjpeg on the BMP", from_file, bmp_kib, false);
    std::printf("%-24s JPEGs %s\n", "",
                identical ? "byte-identical to cjpeg's (density set)" : "DIFFER from cjpeg's");
  }
  std::printf("aims: time <= %.2f x the streaming reference, peak <= %.2f x the raw bitmap%s\n",
              kTimeAim, kPeakAim, missed ? " (missed: over the aim, see above)" : "");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return all_identical && !missed ? 0 : 1;
}
