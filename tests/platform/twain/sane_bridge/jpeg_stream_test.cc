// The SANE bridge's JPEG files against the service's JPEG of the bridge's BMP file of the same
// rows: the two must be the same bytes, whatever the pixel format and however the rows come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/jpeg/jpeg_encoder.h"
#include "platform/twain/sane_bridge/sane_bridge_image.h"
#include "platform/twain/sane_bridge/sane_bridge_jpeg.h"
#include "service/image_finishing.h"

namespace platform::twain::sane_bridge {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JpegStream : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillet-bridge-jpeg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // What the service delivers of the bridge's BMP file of `page`.
  std::string ServiceJpeg(const ScannedImage& page, int dpi) {
    const fs::path bmp = dir_ / "page.bmp", jpeg = dir_ / "service.jpg";
    EXPECT_TRUE(WriteBmpFile(page, bmp.string()));
    quillet::ConvertBmpToJpeg(bmp, jpeg, [dpi] { return dpi; });
    return ReadFile(jpeg);
  }

  // The bridge's JPEG of the page's first `rows` rows, handed over `per_queue` at a time.
  std::string BridgeJpeg(const ScannedImage& page, int rows, int per_queue, int dpi) {
    const fs::path jpeg = dir_ / "bridge.jpg";
    JpegStreamWriter writer(page, jpeg.string(),
                            {static_cast<std::uint16_t>(dpi), static_cast<std::uint16_t>(dpi)});
    const std::size_t line = static_cast<std::size_t>(page.bytes_per_line);
    for (int y = 0; y < rows;) {
      std::uint8_t* block = writer.Block();
      if (block == nullptr) break;
      const int n = std::min({per_queue, writer.RowsPerBlock(), rows - y});
      std::copy_n(page.pixels.data() + y * line, n * line, block);
      writer.Queue(n);
      y += n;
    }
    EXPECT_TRUE(writer.Finish());
    return ReadFile(jpeg);
  }

  fs::path dir_;
};

// A page with detail in every sample, and garbage in the padding a backend may leave.
ScannedImage MakePage(int channels, int bits, int width, int height, int padding) {
  ScannedImage page;
  page.width = width;
  page.height = height;
  page.channels = channels;
  page.bits_per_sample = bits;
  page.bytes_per_line = (width * channels * bits + 7) / 8 + padding;
  page.x_dpi = page.y_dpi = 150;
  page.pixels.resize(static_cast<std::size_t>(page.bytes_per_line) * height);
  std::uint32_t v = 12345;
  for (std::uint8_t& b : page.pixels) {
    v = v * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(v >> 16);
  }
  return page;
}

struct PageCase {
  const char* name;
  int channels, bits, width, height, padding, per_queue;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

TEST(RgbRow, IsWhatTheBmpPaletteMakesOfEachSample) {
  ScannedImage lineart = MakePage(1, 1, 10, 1, 0);
  const std::uint8_t bits[2] = {0b10100000, 0b01000000};
  std::uint8_t rgb[30];
  const std::uint8_t* row = RgbRow(lineart, bits, rgb);
  const int black[] = {0, 2, 9};
  for (int x = 0; x < 10; ++x) {
    const bool is_black = std::find(std::begin(black), std::end(black), x) != std::end(black);
    EXPECT_EQ(row[3 * x], is_black ? 0 : 255) << x;
    EXPECT_EQ(row[3 * x], row[3 * x + 1]);
    EXPECT_EQ(row[3 * x], row[3 * x + 2]);
  }
  ScannedImage gray = MakePage(1, 8, 2, 1, 0);
  const std::uint8_t levels[2] = {7, 200};
  row = RgbRow(gray, levels, rgb);
  EXPECT_EQ(std::vector<std::uint8_t>(row, row + 6),
            (std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}));
}

class JpegStreamPages : public JpegStream, public testing::WithParamInterface<PageCase> {};

TEST_P(JpegStreamPages, SameBytesAsTheServicesJpegOfTheBmp) {
  const PageCase& c = GetParam();
  const ScannedImage page = MakePage(c.channels, c.bits, c.width, c.height, c.padding);
  const std::string expected = ServiceJpeg(page, 150);
  ASSERT_GT(expected.size(), 100u);
  EXPECT_TRUE(BridgeJpeg(page, page.height, c.per_queue, 150) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, JpegStreamPages,
    testing::Values(
        // Heights off the encoder's 16-row groups, widths off its blocks and off whole bytes.
        PageCase{"Color", 3, 8, 333, 517, 0, 1000}, PageCase{"ColorPadded", 3, 8, 101, 45, 5, 7},
        PageCase{"Gray", 1, 8, 257, 300, 3, 64}, PageCase{"Lineart", 1, 1, 203, 130, 2, 1},
        // A row (with the backend's padding) larger than a block: one row per block.
        PageCase{"RowBeyondABlock", 1, 8, 1000, 3, 600 * 1024, 1000}),
    [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST_F(JpegStream, AShortPageIsCompletedWithBlankPaper) {
  const ScannedImage page = MakePage(3, 8, 64, 50, 0);
  ScannedImage completed = page;
  const std::size_t line = static_cast<std::size_t>(page.bytes_per_line);
  std::fill(completed.pixels.begin() + 37 * line, completed.pixels.end(), 0xFF);
  EXPECT_TRUE(BridgeJpeg(page, 37, 10, 300) == ServiceJpeg(completed, 300));
}

TEST_F(JpegStream, NoRowsAndUnwritableFilesFail) {
  const ScannedImage page = MakePage(1, 8, 16, 16, 0);
  {
    JpegStreamWriter writer(page, (dir_ / "none.jpg").string(), {});
    EXPECT_FALSE(writer.Finish());
  }
  {
    JpegStreamWriter writer(page, (dir_ / "missing" / "x.jpg").string(), {});
    EXPECT_EQ(writer.Block(), nullptr);
    EXPECT_THROW(writer.Finish(), platform::jpeg::WriteError);
  }
  if (fs::exists("/dev/full")) {
    const ScannedImage large = MakePage(3, 8, 1000, 1000, 0);  // noise: well past one write
    JpegStreamWriter writer(large, "/dev/full", {});
    const std::size_t line = static_cast<std::size_t>(large.bytes_per_line);
    for (int y = 0; y < large.height;) {
      std::uint8_t* block = writer.Block();
      if (block == nullptr) break;
      const int n = std::min(writer.RowsPerBlock(), large.height - y);
      std::copy_n(large.pixels.data() + y * line, n * line, block);
      writer.Queue(n);
      y += n;
    }
    EXPECT_THROW(writer.Finish(), platform::jpeg::WriteError);
  }
}

TEST_F(JpegStream, AWriterGivenUpMidPageStopsItsEncoder) {
  const ScannedImage page = MakePage(3, 8, 64, 500, 0);
  JpegStreamWriter writer(page, (dir_ / "given-up.jpg").string(), {});
  std::uint8_t* block = writer.Block();
  ASSERT_NE(block, nullptr);
  std::copy_n(page.pixels.data(), page.bytes_per_line * 10, block);
  writer.Queue(10);
  // The destructor stops the encoder waiting for more rows and joins it.
}

}  // namespace
}  // namespace platform::twain::sane_bridge
