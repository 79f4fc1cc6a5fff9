// The SANE bridge as an installed TWAIN source, driven through the TWAIN component, over SANE's
// own `test` backend (enabled by a SANE configuration folder of this test's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "platform/twain/container.h"
#include "platform/twain/dib.h"
#include "platform/twain/testing/machine_setup.h"
#include "platform/twain/twain.h"
#include "service/capability_report.h"
#include "service/image_finishing.h"
#include "service/server_state.h"

namespace fs = std::filesystem;
using platform::twain::CapabilityValue;
using platform::twain::TwainComponent;
using platform::twain::TwainSource;

// libsane leaks a few strdup'ed strings each time it is initialised from a library that is later
// unloaded (seen without any of our code: dlopen, sane_init, sane_exit, dlclose). The bridge is
// such a library; keep those out of the leak check of sanitizer builds. Nothing of ours calls
// strdup.
extern "C" const char* __lsan_default_suppressions() { return "leak:strdup\n"; }

namespace {

// The test backend's own defaults except for the picture: a pattern makes a pixel comparison
// mean something.
constexpr const char* kTestConf = "number_of_devices 2\ntest-picture \"Color pattern\"\n";

// One machine root and one SANE configuration folder per process: libsane reads
// SANE_CONFIG_DIR once, at its first initialisation, so it is set before anything loads.
class SaneMachine : public testing::Environment {
 public:
  static fs::path root() { return dir() / "root"; }
  static fs::path sane_config() { return dir() / "sane"; }
  static void WriteTestConf(const std::string& text) {
    std::ofstream(sane_config() / "test.conf") << text;
  }

  void SetUp() override {
    char pattern[] = "/tmp/quillet-twain-sane-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir() = pattern;
    fs::create_directories(root());
    fs::create_directories(sane_config());
    std::ofstream(sane_config() / "dll.conf") << "test\n";
    WriteTestConf(kTestConf);
    setenv("SANE_CONFIG_DIR", sane_config().c_str(), 1);
    setenv("QUILLET_ROOT", root().c_str(), 1);
    platform::twain::testing::InstallManager(root());
    platform::twain::testing::AddSaneBridge(root(), "sane");
    platform::locale::FormatSettings fs;  // "." decimals
    platform::locale::SetCurrentForTesting(fs);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
  }

 private:
  static fs::path& dir() {
    static fs::path d;
    return d;
  }
};

const testing::Environment* const kMachine = testing::AddGlobalTestEnvironment(new SaneMachine);

// The component's own thread, played by the test: posted work runs inside RunUntil.
class Loop {
 public:
  platform::twain::Poster poster() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(f));
      }
      wake_.notify_one();
    };
  }
  // Runs posted work until `done` holds; false after a generous time without it.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

class SaneBridge : public testing::Test {
 protected:
  void SetUp() override {
    SaneMachine::WriteTestConf(kTestConf);
    twain_ = std::make_unique<TwainComponent>(loop_.poster());
    ASSERT_TRUE(twain_->LoadLibrary());
    ASSERT_TRUE(twain_->LoadSourceManager());
  }
  void TearDown() override { twain_.reset(); }

  Loop loop_;
  std::unique_ptr<TwainComponent> twain_;
};

TEST_F(SaneBridge, EverySaneDeviceBecomesASourceWithAUniqueName) {
  ASSERT_EQ(twain_->SourceCount(), 2);
  // Both devices are vendor "Noname", model "frontend-tester".
  EXPECT_EQ(twain_->Source(0)->ProductName(), "Noname frontend-tester");
  EXPECT_EQ(twain_->Source(1)->ProductName(), "Noname frontend-tester (2)");
  EXPECT_EQ(twain_->Source(0)->Manufacturer(), "Noname");
  EXPECT_EQ(twain_->Source(0)->ProductFamily(), "frontend-tester");
}

TEST_F(SaneBridge, CapabilitiesMirrorTheBackendsOptions) {
  ASSERT_GE(twain_->SourceCount(), 1);
  TwainSource& source = *twain_->Source(0);
  ASSERT_TRUE(source.Open());

  // --resolution 1..1200dpi (in steps of 1)
  CapabilityValue resolution;
  ASSERT_TRUE(source.GetCapability(ICAP_XRESOLUTION, resolution));
  EXPECT_EQ(resolution.container, TWON_RANGE);
  EXPECT_EQ(resolution.item_type, TWTY_FIX32);
  EXPECT_EQ(resolution.min, "1.0");
  EXPECT_EQ(resolution.max, "1200.0");
  EXPECT_EQ(resolution.step, "1.0");

  // -l/-t 0..200mm, -x/-y up to 200mm: a bed of 200 mm square, in inches at opening.
  const double bed_inches = platform::twain::FromFix32(platform::twain::ToFix32(200 / 25.4));
  CapabilityValue width, height;
  ASSERT_TRUE(source.GetCapability(ICAP_PHYSICALWIDTH, width));
  ASSERT_TRUE(source.GetCapability(ICAP_PHYSICALHEIGHT, height));
  EXPECT_EQ(width.container, TWON_ONEVALUE);
  EXPECT_EQ(width.fix32_value, bed_inches);
  EXPECT_EQ(height.fix32_value, bed_inches);

  ASSERT_TRUE(source.SetOneValueUInt16(ICAP_UNITS, TWUN_CENTIMETERS));
  ASSERT_TRUE(source.GetCapability(ICAP_PHYSICALWIDTH, width));
  EXPECT_EQ(width.fix32_value, 20.0);

  // --mode Gray|Color
  CapabilityValue pixel_types;
  ASSERT_TRUE(source.GetCapability(ICAP_PIXELTYPE, pixel_types));
  EXPECT_EQ(pixel_types.container, TWON_ENUMERATION);
  EXPECT_EQ(pixel_types.items, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(source.SetOneValueUInt16(ICAP_PIXELTYPE, TWPT_BW));
  source.Close();
}

TEST_F(SaneBridge, CapabilityReportOfTheTestBackend) {
  quillet::ServerState state;
  state.ScannerIndex = 1;
  state.ServerDescription = "Lab";
  quillet::CapabilityReport report(*twain_, state);
  report.ProbeScanner();
  EXPECT_FALSE(twain_->Source(1)->IsOpen());
  EXPECT_EQ(state.Resolutions,
            (std::vector<std::string>{"75", "100", "150", "200", "300", "600", "1200"}));
  const double bed_inches = platform::twain::FromFix32(platform::twain::ToFix32(200 / 25.4));
  EXPECT_EQ(state.PhysicalWidth, bed_inches);
  EXPECT_EQ(state.PhysicalHeight, bed_inches);
  EXPECT_EQ(report.BuildParamsJson(),
            "{ \"res\":\"1\",\"scanner\":\"Lab (Noname frontend-tester (2))\","
            "\"width\":\"7.87400817871094\",\"height\":\"7.87400817871094\","
            "\"resolutions\":[\"75\",\"100\",\"150\",\"200\",\"300\",\"600\",\"1200\"]}");
}

// ---- Scans compared with scanimage ----------------------------------------------------------

struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::vector<std::uint8_t> bytes;  // top-down rows, R G B or grey, no padding
};

// Runs scanimage (argument vector, no shell) and returns its standard output.
std::string RunScanimage(const std::vector<std::string>& args) {
  const fs::path out = SaneMachine::root() / "scanimage.pnm";
  std::vector<char*> argv;
  std::vector<std::string> all = {"scanimage"};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "scanimage", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A binary PNM (P5 grey, P6 RGB) of 8-bit samples; comment lines allowed in the header.
std::optional<Pixels> ParsePnm(const std::string& pnm) {
  std::istringstream in(pnm);
  std::string magic;
  in >> magic;
  Pixels p;
  if (magic == "P5") {
    p.channels = 1;
  } else if (magic == "P6") {
    p.channels = 3;
  } else {
    return std::nullopt;
  }
  int values[3];
  for (int& v : values) {
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    in >> v;
  }
  in.get();  // the one blank after the maximum
  p.width = values[0];
  p.height = values[1];
  if (values[2] != 255) return std::nullopt;
  p.bytes.resize(static_cast<std::size_t>(p.width) * p.height * p.channels);
  in.read(reinterpret_cast<char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
  if (!in) return std::nullopt;
  return p;
}

// A DIB (header, palette, bottom-up BGR rows padded to 4 bytes) back to top-down samples. Grey
// samples go through the palette, so a wrong palette shows as well.
std::optional<Pixels> ParseDib(const std::uint8_t* dib, std::size_t size) {
  platform::twain::BitmapInfoHeader h;
  if (size < sizeof h) return std::nullopt;
  std::memcpy(&h, dib, sizeof h);
  Pixels p;
  p.width = h.biWidth;
  p.height = h.biHeight;
  p.channels = h.biBitCount == 24 ? 3 : 1;
  const std::uint8_t* palette = dib + h.biSize;
  const std::uint8_t* rows = palette + 4 * platform::twain::DibPaletteEntries(h);
  const std::size_t stride = platform::twain::DibStride(h.biWidth, h.biBitCount);
  if (rows + stride * p.height > dib + size) return std::nullopt;
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = rows + (p.height - 1 - y) * stride;
    for (int x = 0; x < p.width; ++x) {
      if (p.channels == 3) {
        p.bytes.insert(p.bytes.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      } else {
        p.bytes.push_back(palette[4 * row[x]]);
      }
    }
  }
  return p;
}

struct ScanCase {
  const char* name;
  bool file_transfer;
  bool gray;
  int dpi;
  // The frame in centimetres, left, top, right, bottom: whole millimetres, so that scanimage
  // gets the very same frame.
  double l, t, r, b;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class SaneBridgeScan : public SaneBridge, public testing::WithParamInterface<ScanCase> {};

TEST_P(SaneBridgeScan, PixelsEqualScanimagesForTheSameSettings) {
  const ScanCase& c = GetParam();
  ASSERT_GE(twain_->SourceCount(), 1);
  TwainSource& source = *twain_->Source(0);
  ASSERT_TRUE(source.Open());
  // What the service asks for a scan, in its order.
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_XFERMECH, c.file_transfer ? TWSX_FILE : TWSX_NATIVE));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_BITDEPTH, c.gray ? 8 : 24));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_PIXELTYPE, c.gray ? TWPT_GRAY : TWPT_RGB));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_UNITS, TWUN_INCHES));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_XRESOLUTION, c.dpi));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_YRESOLUTION, c.dpi));
  EXPECT_TRUE(source.SetOneValueBool(CAP_INDICATORS, false));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_UNITS, TWUN_CENTIMETERS));
  EXPECT_TRUE(source.SetImageLayout(c.l, c.t, c.r, c.b));

  const fs::path bmp = SaneMachine::root() / (std::string(c.name) + ".bmp");
  std::optional<Pixels> got;
  bool failed = false;
  twain_->OnSourceSetupFileXfer = [&](TwainComponent& t, int index) {
    t.Source(index)->SetupFileTransfer(bmp.string(), TWFF_BMP);
  };
  twain_->OnSourceFileTransfer = [&](TwainComponent&, int, const std::string& name,
                                     std::uint16_t format, bool&) {
    EXPECT_EQ(name, bmp.string());
    EXPECT_EQ(format, TWFF_BMP);
    std::ifstream in(name, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    platform::twain::BitmapFileHeader fh;
    ASSERT_GE(file.size(), sizeof fh);
    std::memcpy(&fh, file.data(), sizeof fh);
    const std::uint16_t type = fh.bfType;  // copied out of the packed header
    const std::uint32_t size = fh.bfSize;
    EXPECT_EQ(type, 0x4D42);
    EXPECT_EQ(size, file.size());
    got = ParseDib(reinterpret_cast<const std::uint8_t*>(file.data()) + sizeof fh,
                   file.size() - sizeof fh);
  };
  twain_->OnTwainAcquire = [&](TwainComponent&, int, const platform::twain::NativeBitmap& b,
                               bool&) { got = ParseDib(b.dib.data(), b.dib.size()); };
  twain_->OnAcquireError = [&](TwainComponent&, int, std::uint16_t, std::uint16_t) {
    failed = true;
  };
  ASSERT_TRUE(source.Enable(false, false));
  ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value() || failed; }));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(got.has_value());
  source.Close();

  const auto mm = [](double cm) { return std::to_string(static_cast<int>(cm * 10 + 0.5)); };
  const std::string pnm =
      RunScanimage({"-d", "test:0", "--format=pnm", "--mode", c.gray ? "Gray" : "Color", "--depth",
                    "8", "--resolution", std::to_string(c.dpi), "-l", mm(c.l), "-t", mm(c.t), "-x",
                    mm(c.r - c.l), "-y", mm(c.b - c.t)});
  const std::optional<Pixels> expected = ParsePnm(pnm);
  ASSERT_TRUE(expected.has_value()) << "scanimage gave no image";
  EXPECT_EQ(got->channels, expected->channels);
  EXPECT_EQ(got->width, expected->width);
  EXPECT_EQ(got->height, expected->height);
  EXPECT_TRUE(got->bytes == expected->bytes) << "pixels differ";
}

INSTANTIATE_TEST_SUITE_P(Modes, SaneBridgeScan,
                         testing::Values(ScanCase{"NativeColor", false, false, 75, 0.5, 1.5, 6, 8},
                                         ScanCase{"NativeGray", false, true, 100, 0, 0, 8, 10},
                                         ScanCase{"FileColor", true, false, 50, 1, 0.5, 9.5, 5},
                                         ScanCase{"FileGray", true, true, 150, 0.5, 1.5, 6, 8}),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- JPEG files made by the bridge ----------------------------------------------------------

struct FileScan {
  std::optional<std::string> bytes;  // the file as the transfer left it
  std::uint16_t reported_format = 0;
  std::optional<std::uint16_t> error;  // the condition of a failed transfer
  bool file_left = false;
};

// One page by file transfer in `format`, set up as the service sets up a scan.
FileScan ScanToFile(Loop& loop, TwainComponent& twain, std::uint16_t format, bool gray, int dpi,
                    const fs::path& file) {
  FileScan result;
  TwainSource& source = *twain.Source(0);
  EXPECT_TRUE(source.Open());
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_XFERMECH, TWSX_FILE));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_BITDEPTH, gray ? 8 : 24));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_PIXELTYPE, gray ? TWPT_GRAY : TWPT_RGB));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_UNITS, TWUN_INCHES));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_XRESOLUTION, dpi));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_YRESOLUTION, dpi));
  EXPECT_TRUE(source.SetOneValueBool(CAP_INDICATORS, false));
  // Heights and widths off the encoder's blocks.
  EXPECT_TRUE(source.SetImageLayout(0.1, 0.2, 2.9, 3.7));
  bool done = false;
  twain.OnSourceSetupFileXfer = [&](TwainComponent& t, int index) {
    t.Source(index)->SetupFileTransfer(file.string(), format);
  };
  twain.OnSourceFileTransfer = [&](TwainComponent&, int, const std::string& name,
                                   std::uint16_t reported, bool&) {
    result.reported_format = reported;
    std::ifstream in(name, std::ios::binary);
    result.bytes = std::string(std::istreambuf_iterator<char>(in), {});
    done = true;
  };
  twain.OnAcquireError = [&](TwainComponent&, int, std::uint16_t, std::uint16_t condition) {
    result.error = condition;
    done = true;
  };
  EXPECT_TRUE(source.Enable(false, false));
  EXPECT_TRUE(loop.RunUntil([&] { return done; }));
  source.Close();
  result.file_left = fs::exists(file);
  return result;
}

struct JfifCase {
  const char* name;
  bool gray;
  // The device tells the height only by the end of the data.
  bool hand_scanner;
};

void PrintTo(const JfifCase& c, std::ostream* os) { *os << c.name; }

class SaneBridgeJfif : public SaneBridge, public testing::WithParamInterface<JfifCase> {};

TEST_P(SaneBridgeJfif, JpegFileIsTheServicesJpegOfTheBmpFile) {
  const bool gray = GetParam().gray;
  if (GetParam().hand_scanner)
    SaneMachine::WriteTestConf(std::string(kTestConf) + "hand-scanner true\n");
  ASSERT_GE(twain_->SourceCount(), 1);
  const int dpi = 150;
  const fs::path bmp = SaneMachine::root() / "page.bmp";
  const FileScan as_bmp = ScanToFile(loop_, *twain_, TWFF_BMP, gray, dpi, bmp);
  ASSERT_FALSE(as_bmp.error.has_value());
  const fs::path converted = SaneMachine::root() / "converted.jpg";
  quillet::ConvertBmpToJpeg(bmp, converted, [dpi] { return dpi; });
  std::ifstream in(converted, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(expected.size(), 100u);

  const fs::path jpeg = SaneMachine::root() / "page.jpg";
  const FileScan as_jpeg = ScanToFile(loop_, *twain_, TWFF_JFIF, gray, dpi, jpeg);
  ASSERT_FALSE(as_jpeg.error.has_value());
  EXPECT_EQ(as_jpeg.reported_format, TWFF_JFIF);
  ASSERT_TRUE(as_jpeg.bytes.has_value());
  EXPECT_EQ(as_jpeg.bytes->size(), expected.size());
  EXPECT_TRUE(*as_jpeg.bytes == expected) << "the JPEGs differ";
  std::error_code ignored;
  fs::remove(jpeg, ignored);
  fs::remove(converted, ignored);
}

INSTANTIATE_TEST_SUITE_P(Modes, SaneBridgeJfif,
                         testing::Values(JfifCase{"Color", false, false},
                                         JfifCase{"Gray", true, false},
                                         JfifCase{"HandScanner", false, true}),
                         [](const testing::TestParamInfo<JfifCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SaneBridge, FailedJpegTransferLeavesNoFileAndReportsTheCondition) {
  const fs::path jpeg = SaneMachine::root() / "failed.jpg";
  // The backend reads its configuration again when the source opens.
  SaneMachine::WriteTestConf(std::string(kTestConf) + "read-status-code \"SANE_STATUS_JAMMED\"\n");
  const FileScan jammed = ScanToFile(loop_, *twain_, TWFF_JFIF, false, 75, jpeg);
  EXPECT_EQ(jammed.error, TWCC_PAPERJAM);
  EXPECT_FALSE(jammed.file_left);

  SaneMachine::WriteTestConf(kTestConf);
  const fs::path unwritable = SaneMachine::root() / "no-such-folder" / "page.jpg";
  const FileScan failed = ScanToFile(loop_, *twain_, TWFF_JFIF, false, 75, unwritable);
  EXPECT_EQ(failed.error, TWCC_FILEWRITEERROR);
  EXPECT_FALSE(failed.file_left);
}

TEST_F(SaneBridge, BackendErrorBecomesAnAcquireErrorWithItsCondition) {
  // The backend reads its configuration again when the source opens.
  SaneMachine::WriteTestConf(std::string(kTestConf) + "read-status-code \"SANE_STATUS_JAMMED\"\n");
  TwainSource& source = *twain_->Source(0);
  ASSERT_TRUE(source.Open());
  std::optional<std::uint16_t> condition;
  bool delivered = false;
  twain_->OnTwainAcquire = [&](TwainComponent&, int, const platform::twain::NativeBitmap&, bool&) {
    delivered = true;
  };
  twain_->OnAcquireError = [&](TwainComponent&, int, std::uint16_t rc, std::uint16_t cc) {
    EXPECT_EQ(rc, TWRC_FAILURE);
    condition = cc;
  };
  ASSERT_TRUE(source.Enable(false, false));
  ASSERT_TRUE(loop_.RunUntil([&] { return condition.has_value() || delivered; }));
  EXPECT_FALSE(delivered);
  EXPECT_EQ(condition, TWCC_PAPERJAM);
  source.Close();
}

// ---- The document feeder ---------------------------------------------------------------------

struct Batch {
  int images = 0;
  std::vector<std::uint16_t> errors;  // condition codes
};

// One enabling of `source` set up for the feeder at 50 dpi, an inch square, native transfer.
Batch ScanBatch(Loop& loop, TwainComponent& twain, TwainSource& source, bool feeder,
                std::int16_t xfer_count) {
  Batch batch;
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_XFERMECH, TWSX_NATIVE));
  EXPECT_TRUE(source.SetOneValueUInt16(ICAP_UNITS, TWUN_INCHES));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_XRESOLUTION, 50));
  EXPECT_TRUE(source.SetOneValueFix32(ICAP_YRESOLUTION, 50));
  EXPECT_TRUE(source.SetImageLayout(0, 0, 1, 1));
  EXPECT_TRUE(source.SetOneValueBool(CAP_FEEDERENABLED, feeder));
  EXPECT_TRUE(source.SetOneValueInt16(CAP_XFERCOUNT, xfer_count));
  bool done = false;
  twain.OnTwainAcquire = [&](TwainComponent&, int, const platform::twain::NativeBitmap& b, bool&) {
    EXPECT_NEAR(ParseDib(b.dib.data(), b.dib.size())->width, 50, 1);
    ++batch.images;
  };
  twain.OnAcquireError = [&](TwainComponent&, int, std::uint16_t, std::uint16_t cc) {
    batch.errors.push_back(cc);
  };
  twain.OnSourceTransfersDone = [&](TwainComponent&, int) { done = true; };
  EXPECT_TRUE(source.Enable(false, false));
  // The component posts each further page as a task of its own; the batch is over once its
  // transfers are.
  EXPECT_TRUE(loop.RunUntil([&] { return done; }));
  twain.OnSourceTransfersDone = nullptr;  // `done` goes with this call
  return batch;
}

TEST_F(SaneBridge, FeederBatchRunsUntilTheTestDevicesFeederIsEmpty) {
  TwainSource& source = *twain_->Source(0);
  ASSERT_TRUE(source.Open());
  CapabilityValue v;
  ASSERT_TRUE(source.GetCapability(CAP_DUPLEX, v));
  EXPECT_EQ(v.items, std::vector<std::string>{"0"});  // Flatbed and Automatic Document Feeder
  EXPECT_FALSE(source.SetOneValueBool(CAP_DUPLEXENABLED, true));
  ASSERT_TRUE(source.GetCapability(CAP_FEEDERLOADED, v));
  EXPECT_EQ(v.items, std::vector<std::string>{"1"});

  // The glass stays one page whatever the count says.
  Batch glass = ScanBatch(loop_, *twain_, source, false, -1);
  EXPECT_EQ(glass.images, 1);
  EXPECT_TRUE(glass.errors.empty());

  Batch three = ScanBatch(loop_, *twain_, source, true, 3);
  EXPECT_EQ(three.images, 3);
  EXPECT_TRUE(three.errors.empty());
  source.Close();

  // The device is empty after ten pages: the batch ends there without an error.
  ASSERT_TRUE(source.Open());
  Batch all = ScanBatch(loop_, *twain_, source, true, -1);
  EXPECT_EQ(all.images, 10);
  EXPECT_TRUE(all.errors.empty());
  ASSERT_TRUE(source.GetCapability(CAP_FEEDERLOADED, v));
  EXPECT_EQ(v.items, std::vector<std::string>{"0"});
  source.Close();
}

TEST_F(SaneBridge, FeederConditionsOfTheDeviceBecomeTheirConditionCodes) {
  struct Case {
    const char* status;
    std::uint16_t condition;
  } cases[] = {{"SANE_STATUS_JAMMED", TWCC_PAPERJAM},
               {"SANE_STATUS_COVER_OPEN", TWCC_INTERLOCK},
               {"SANE_STATUS_DEVICE_BUSY", TWCC_MAXCONNECTIONS},
               {"SANE_STATUS_NO_DOCS", TWCC_NOMEDIA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SaneMachine::WriteTestConf(std::string(kTestConf) + "read-status-code \"" + c.status + "\"\n");
    TwainSource& source = *twain_->Source(0);
    ASSERT_TRUE(source.Open());
    const Batch batch = ScanBatch(loop_, *twain_, source, true, -1);
    EXPECT_EQ(batch.images, 0);
    EXPECT_EQ(batch.errors, std::vector<std::uint16_t>{c.condition});
    source.Close();
  }
}

}  // namespace
