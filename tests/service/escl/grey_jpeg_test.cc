#include "service/escl/grey_jpeg.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/jpeg/jpeg_encoder.h"

namespace quillet::escl {
namespace {

struct Decoded {
  int components = 0;
  int density_unit = 0, x_density = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> grey;  // decoded as one channel
};

Decoded Decode(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);  // exits on a corrupt stream: the test then fails loudly
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  Decoded d;
  d.components = cinfo.num_components;
  d.density_unit = cinfo.density_unit;
  d.x_density = cinfo.X_density;
  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.grey.resize(static_cast<std::size_t>(d.width) * d.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.grey.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// A grey picture in RGB rows, encoded as every scan is (three components, 2x2 luminance).
std::string ScanJpeg(int width, int height) {
  struct Rows {
    int width;
    std::vector<std::uint8_t> row;
  } rows{width, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 3)};
  platform::jpeg::RowSource source;
  source.width = width;
  source.height = height;
  source.context = &rows;
  source.density = platform::jpeg::Density{150, 150};
  source.row = [](void* context, int y) -> const std::uint8_t* {
    auto* r = static_cast<Rows*>(context);
    for (int x = 0; x < r->width; ++x) {
      const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
      r->row[3 * x] = r->row[3 * x + 1] = r->row[3 * x + 2] = v;
    }
    return r->row.data();
  };
  const platform::jpeg::JpegBytes bytes = platform::jpeg::EncodeToMemory(source);
  return std::string(bytes.begin(), bytes.end());
}

// One component with the very luminance of the three-component stream, at sizes that fill whole
// blocks and sizes that end inside a block and inside a 2x2 unit.
TEST(OneChannelJpeg, KeepsTheLuminanceExactlyInOneComponent) {
  for (const auto [w, h] :
       {std::pair{64, 32}, std::pair{37, 21}, std::pair{1, 1}, std::pair{9, 17}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string colour = ScanJpeg(w, h);
    const std::string grey = OneChannelJpeg(colour);
    const Decoded before = Decode(colour), after = Decode(grey);
    EXPECT_EQ(before.components, 3);
    EXPECT_EQ(after.components, 1);
    EXPECT_EQ(after.width, w);
    EXPECT_EQ(after.height, h);
    EXPECT_TRUE(after.grey == before.grey) << "the same pixels, not encoded again";
    EXPECT_EQ(after.density_unit, 1);
    EXPECT_EQ(after.x_density, 150);
    EXPECT_LT(grey.size(), colour.size());
    EXPECT_EQ(OneChannelJpeg(grey), grey) << "a grey stream stays as it is";
  }
}

TEST(OneChannelJpeg, RefusesWhatItCannotRead) {
  EXPECT_THROW(OneChannelJpeg("not a jpeg"), std::runtime_error);
  EXPECT_THROW(OneChannelJpeg(ScanJpeg(64, 64).substr(0, 2)), std::runtime_error);
}

}  // namespace
}  // namespace quillet::escl
