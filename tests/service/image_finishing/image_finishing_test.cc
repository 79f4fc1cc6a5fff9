/*
 * Checks the conversion of a BMP file, or of the same bitmap in memory, to a JPEG file. Tests
 * build a bitmap from a function of x and y, write it to a temporary folder, convert it, and judge
 * the JPEG by decoding it with libjpeg, by its raw bytes or against a second encoding. Because
 * pixels come from functions, the expected colours can be worked out again at any point. The
 * conversion deletes the BMP on success and on failure, so a test has to write it again before
 * converting once more.
 */
#include "service/image_finishing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "platform/jpeg/jpeg_encoder.h"
#include "platform/sharedfile/shared_file.h"
#include "platform/win_error.h"
#include "service/bmp_file.h"
#include "tests/service/image_finishing/bitmaps.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

using testing::DibSpec;
using testing::MakeDib;
using testing::Rgb;
using testing::WriteDibAsBmp;

// A file that cannot be opened reads as an empty vector, not as an error, so the caller's own
// checks have to notice it.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty `bytes` still leaves a file behind, of length 0, which the "empty file" case needs.
void WriteFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The picture a bitmap file holds, as RGB rows from the top, read through BmpRows.
struct RgbPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* row(int y) const {
    return rgb.data() + static_cast<std::size_t>(y) * width * 3;
  }
};

// Brings the reader's row layouts to one form, so that tests can compare pixels without knowing
// how the file stored them. Rows are asked for from the top, whatever the orientation of the
// bitmap.
RgbPixels ReadRgb(const std::filesystem::path& path) {
  BmpRows rows = BmpRows::OpenFile(path);
  RgbPixels out{rows.width(), rows.height(), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const int step = rows.layout() == RowLayout::kBgrx ? 4 : 3;
  const bool rgb_order = rows.layout() == RowLayout::kRgb;
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* in = rows.Row(y);
    std::uint8_t* o = out.rgb.data() + static_cast<std::size_t>(y) * out.width * 3;
    for (int x = 0; x < out.width; ++x) {
      const std::uint8_t* p = in + step * x;
      // Green is in the middle in either order, so only the outer two channels trade places. With
      // kBgrx the step of 4 passes over the fourth byte.
      o[3 * x] = p[rgb_order ? 0 : 2];
      o[3 * x + 1] = p[1];
      o[3 * x + 2] = p[rgb_order ? 2 : 0];
    }
  }
  return out;
}

// Encodes a whole RGB picture held in memory, with `dpi` as its density.
platform::jpeg::JpegBytes EncodeWhole(int width, int height, const std::vector<std::uint8_t>& rgb,
                                      std::uint16_t dpi) {
  // The row callback is a lambda without captures, so it gets the width and the pixels through the
  // context pointer. `picture` is a local, which is enough because the encoding is over before
  // this function returns.
  struct Picture {
    int width;
    const std::uint8_t* rgb;
  } picture{width, rgb.data()};
  platform::jpeg::RowSource source;
  source.width = width;
  source.height = height;
  source.density = platform::jpeg::Density{dpi, dpi};
  source.context = &picture;
  source.row = [](void* context, int y) -> const std::uint8_t* {
    const auto* p = static_cast<const Picture*>(context);
    return p->rgb + static_cast<std::size_t>(y) * p->width * 3;
  };
  return platform::jpeg::EncodeToMemory(source);
}

// A smooth picture (JPEG keeps it close) and a noisy one (every coefficient matters).
std::uint32_t Smooth(int x, int y) {
  // Made for pictures up to 64 by 48: red reaches 255 at x = 63 and green at y = 47, while blue
  // ends at 220. Beyond that a channel outgrows its byte (x = 64 gives 259) and spills into its
  // neighbours, so tests with larger smooth pictures do not compare colours.
  return static_cast<std::uint32_t>((x * 255 / 63) << 16 | (y * 255 / 47) << 8 | ((x + y) * 2));
}
std::uint32_t Noise(int x, int y) {
  // A hash of the position, so the same x and y give the same colour whenever the expected picture
  // is worked out again. The arithmetic is unsigned because it is meant to wrap.
  std::uint32_t h =
      static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return (h ^ (h >> 15)) & 0xFFFFFF;
}

// The colour space and sampling factors are those stored in the stream; only `pixels` depends on
// the output space asked for.
struct Decoded {
  int width = 0, height = 0, components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  int h_samp[3] = {}, v_samp[3] = {};
  bool progressive = false, jfif = false;
  int jfif_major = 0, jfif_minor = 0;
  std::vector<std::uint8_t> pixels;  // in `out_space`
};

Decoded Decode(const std::vector<std::uint8_t>& bytes, J_COLOR_SPACE out_space = JCS_RGB) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);  // exits on a corrupt stream: the test then fails loudly
  jpeg_create_decompress(&cinfo);
  // libjpeg reads straight from `bytes` and makes no copy, so the vector must live until decoding
  // is finished.
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  Decoded d;
  d.width = static_cast<int>(cinfo.image_width);
  d.height = static_cast<int>(cinfo.image_height);
  d.components = cinfo.num_components;
  d.space = cinfo.jpeg_color_space;
  // The second bound keeps a stream with four components inside the three-element arrays.
  for (int i = 0; i < cinfo.num_components && i < 3; ++i) {
    d.h_samp[i] = cinfo.comp_info[i].h_samp_factor;
    d.v_samp[i] = cinfo.comp_info[i].v_samp_factor;
  }
  d.progressive = cinfo.progressive_mode;
  d.jfif = cinfo.saw_JFIF_marker;
  d.jfif_major = cinfo.JFIF_major_version;
  d.jfif_minor = cinfo.JFIF_minor_version;
  // This has to stand between the two calls: jpeg_read_header sets a default output space that
  // would replace an earlier choice, and jpeg_start_decompress fixes the choice.
  cinfo.out_color_space = out_space;
  jpeg_start_decompress(&cinfo);
  // Three bytes a pixel fit RGB and YCbCr, the spaces asked for here; a space with another number
  // of components would need another size.
  d.pixels.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // jpeg_read_scanlines moves output_scanline on, which both picks the next row's place and ends
  // the loop.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// gtest makes a new fixture for each test, so each starts with its own temporary folder. Within a
// test, the cases of a loop share the two file names and can see what an earlier case left behind.
class FinishingTest : public ::testing::Test {
 protected:
  std::filesystem::path Dir() const { return root_.program_folder(); }
  std::filesystem::path Bmp() const { return Dir() / "45901.5.bmp"; }
  std::filesystem::path Jpeg() const { return Dir() / "45901.5.jpg"; }
  // Takes a plain function pointer, so a lambda passed here cannot capture anything.
  void WriteBmp(const DibSpec& spec, std::uint32_t (*value)(int, int)) {
    WriteDibAsBmp(MakeDib(spec, value), Bmp());
  }
  // The converter takes the resolution as a callable. The number is captured by value, so the
  // callable stays valid after this function has returned.
  static std::function<int()> Resolution(int dpi) {
    return [dpi] { return dpi; };
  }
  testing::TempRoot root_;
};

// Sixteen palette entries that all differ; `green_step` varies the green ramp between tests.
std::vector<Rgb> SixteenColours(int green_step) {
  std::vector<Rgb> p;
  for (int i = 0; i < 16; ++i) {
    // The step may be at most 17: green then falls from 255 to 0 at entry 15, and a larger step
    // would go below 0 and wrap in the cast. A step of 9 ends at 120.
    p.push_back({static_cast<std::uint8_t>(i * 17), static_cast<std::uint8_t>(255 - i * green_step),
                 static_cast<std::uint8_t>(i * 5)});
  }
  return p;
}

// A bitmap to write and the value of each of its pixels.
struct PixelCase {
  const char* name;
  DibSpec spec;
  // For formats with a palette this must return an index below the palette's size, because
  // ExpectedPixel looks it up unchecked.
  std::uint32_t (*value)(int, int);
};

// Every pixel format a BMP can hold reads back as the RGB it stands for, and encodes to a
// three-component YCbCr JPEG close to it.
TEST_F(FinishingTest, EveryPixelFormatRoundTrips) {
  // Used for an 8-bit bitmap, so the colour count in the header, not the bit depth, gives the size
  // of this palette.
  const std::vector<Rgb> four = {{0, 0, 0}, {255, 255, 255}, {200, 30, 40}, {10, 220, 90}};
  const std::vector<Rgb> sixteen = SixteenColours(17);
  // The patterns stay inside their palettes: x * 4 ends at 252 for 64 columns, and y / 12 ends at
  // 3 for 45 rows. They also change slowly, or in 8 by 8 squares like JPEG's own blocks, which
  // keeps the loss small enough for the error limit below. The odd widths give rows that end in
  // padding.
  const PixelCase cases[] = {
      {"1-bit",
       {64, 48, 1, false, {{0, 0, 0}, {255, 255, 255}}},
       [](int x, int y) -> std::uint32_t { return (x / 8 + y / 8) % 2; }},
      {"4-bit",
       {63, 47, 4, false, sixteen},
       [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(x / 4) % 16; }},
      {"8-bit palette",
       {61, 45, 8, false, four},
       [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(y / 12) % 4; }},
      {"8-bit grey",
       {64, 48, 8, false, testing::GreyPalette()},
       [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(x * 4); }},
      {"16-bit", {62, 46, 16, false, {}}, Smooth},
      {"24-bit", {64, 48, 24, false, {}}, Smooth},
      {"24-bit odd width", {63, 47, 24, false, {}}, Smooth},
      {"24-bit top-down", {64, 48, 24, true, {}}, Smooth},
      {"32-bit", {64, 48, 32, false, {}}, Smooth},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBmp(c.spec, c.value);
    // This must come before the conversion, which deletes the BMP.
    const RgbPixels read = ReadRgb(Bmp());
    ASSERT_EQ(read.width, c.spec.width);
    ASSERT_EQ(read.height, c.spec.height);
    int exact_mismatches = 0;
    for (int y = 0; y < read.height; ++y) {
      for (int x = 0; x < read.width; ++x) {
        const Rgb want = testing::ExpectedPixel(c.spec, c.value(x, y));
        const std::uint8_t* got = read.row(y) + 3 * x;
        // Counting gives one failure line for a misread picture instead of one for each wrong
        // pixel.
        if (got[0] != want.r || got[1] != want.g || got[2] != want.b) ++exact_mismatches;
      }
    }
    EXPECT_EQ(exact_mismatches, 0);

    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
    EXPECT_FALSE(std::filesystem::exists(Bmp()));
    const Decoded d = Decode(ReadFile(Jpeg()));
    EXPECT_EQ(d.width, c.spec.width);
    EXPECT_EQ(d.height, c.spec.height);
    EXPECT_EQ(d.components, 3);
    EXPECT_EQ(d.space, JCS_YCbCr);
    // Sums the absolute differences of all channels; the division below makes it a mean. For 64 by
    // 48 pixels there are 9216 values, so the sum must stay below 55296.
    double error = 0;
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        const Rgb want = testing::ExpectedPixel(c.spec, c.value(x, y));
        const std::uint8_t* got = d.pixels.data() + (static_cast<std::size_t>(y) * d.width + x) * 3;
        error += std::abs(got[0] - want.r) + std::abs(got[1] - want.g) + std::abs(got[2] - want.b);
      }
    }
    // Quality 90 keeps the mean error of every channel within a few levels.
    EXPECT_LT(error / (3.0 * d.width * d.height), 6.0);
  }
}

// A page-sized bitmap takes the buffer path for large images; bottom-up and top-down alike.
TEST_F(FinishingTest, LargeBitmapReadsBackExactly) {
  for (bool top_down : {false, true}) {
    SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
    // Each row is 3609 bytes padded to 3612, so the pixels take 4338012 bytes. The noise makes a
    // row or block read from the wrong place show up as mismatches, where a flat picture could
    // hide it.
    const DibSpec spec{1203, 1201, 24, top_down, {}};
    WriteBmp(spec, Noise);
    const RgbPixels read = ReadRgb(Bmp());
    ASSERT_EQ(read.width, spec.width);
    ASSERT_EQ(read.height, spec.height);
    int mismatches = 0;
    for (int y = 0; y < read.height; ++y) {
      for (int x = 0; x < read.width; ++x) {
        const Rgb want = testing::ExpectedPixel(spec, Noise(x, y));
        const std::uint8_t* got = read.row(y) + 3 * x;
        // The whole condition is evaluated first and adds 0 or 1, so a pixel counts once however
        // many of its channels differ.
        mismatches += got[0] != want.r || got[1] != want.g || got[2] != want.b;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(FinishingTest, EncoderSettingsAreTheFixedOnes) {
  WriteBmp({100, 100, 24, false, {}}, Noise);
  ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
  const Decoded d = Decode(ReadFile(Jpeg()));
  EXPECT_EQ(d.space, JCS_YCbCr);
  // Factors of 2 by 2 for brightness against 1 by 1 for the two colour channels mean that one
  // colour sample covers a square of 2 by 2 pixels.
  EXPECT_EQ(d.h_samp[0], 2);
  EXPECT_EQ(d.v_samp[0], 2);
  EXPECT_EQ(d.h_samp[1], 1);
  EXPECT_EQ(d.v_samp[1], 1);
  EXPECT_EQ(d.h_samp[2], 1);
  EXPECT_EQ(d.v_samp[2], 1);
  EXPECT_FALSE(d.progressive);
  EXPECT_TRUE(d.jfif);
  EXPECT_EQ(d.jfif_major, 1);
  EXPECT_EQ(d.jfif_minor, 1);
}

TEST_F(FinishingTest, GreyBitmapGivesNeutralChroma) {
  WriteBmp({64, 48, 8, false, testing::GreyPalette()},
           [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>((x + y) * 2); });
  ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
  // Asking for YCbCr gives the stored channels without a conversion to RGB, so the colour channels
  // can be checked directly.
  const Decoded d = Decode(ReadFile(Jpeg()), JCS_YCbCr);
  EXPECT_EQ(d.components, 3);
  // Samples are interleaved as Y, Cb, Cr. 128 is the neutral value of both colour channels, and
  // the tolerance of 1 leaves room for rounding. ASSERT stops at the first wrong pixel.
  for (std::size_t i = 0; i < d.pixels.size(); i += 3) {
    ASSERT_NEAR(d.pixels[i + 1], 128, 1) << "Cb at pixel " << i / 3;
    ASSERT_NEAR(d.pixels[i + 2], 128, 1) << "Cr at pixel " << i / 3;
  }
}

TEST_F(FinishingTest, DensityBytesCarryTheScanResolution) {
  struct Case {
    int dpi;
    std::vector<std::uint8_t> bytes13to17;
  };
  // The first byte is the unit, 1 for dots per inch; then come the horizontal and vertical
  // density, high byte first: 300 is 0x012C. 0 and 65535 are the ends of what two bytes can hold,
  // and both must be accepted.
  const Case cases[] = {
      {300, {0x01, 0x01, 0x2C, 0x01, 0x2C}},
      {100, {0x01, 0x00, 0x64, 0x00, 0x64}},
      {0, {0x01, 0x00, 0x00, 0x00, 0x00}},
      {65535, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    WriteBmp({100, 100, 24, false, {}}, Smooth);
    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(c.dpi));
    const std::vector<std::uint8_t> jpeg = ReadFile(Jpeg());
    // Guards the iterators below, which reach up to begin() + 20.
    ASSERT_GT(jpeg.size(), 20u);
    // The start marker, the APP0 marker and the segment length take two bytes each, which puts the
    // identifier at offset 6. The version follows at 11, the density at 13, and the thumbnail's
    // width and height, both 0, at 18.
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 6, jpeg.begin() + 11),
              (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 11, jpeg.begin() + 13),
              (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 13, jpeg.begin() + 18), c.bytes13to17);
    EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin() + 18, jpeg.begin() + 20),
              (std::vector<std::uint8_t>{0, 0}));
    EXPECT_FALSE(std::filesystem::exists(Bmp()));
  }
}

// Every failure: the error reaches the caller, no JPEG is left, and the BMP is gone.
TEST_F(FinishingTest, FailuresWriteNothingAndDeleteTheBmp) {
  const std::vector<std::uint8_t> good = MakeDib({40, 30, 24, false, {}}, Smooth);
  std::vector<std::uint8_t> good_file;
  // Writing the bitmap once and reading it back gives the bytes of a complete file, headers
  // included, for the cases to write again whole or cut.
  WriteDibAsBmp(good, Bmp());
  good_file = ReadFile(Bmp());

  struct Case {
    const char* name;
    std::function<void()> prepare;  // leaves (or not) a file at Bmp()
    int dpi;
    const char* what;  // the start of the error text
  };
  const Case cases[] = {
      {"resolution above 65535", [&] { WriteFile(Bmp(), good_file); }, 70000, "Range check error"},
      {"negative resolution", [&] { WriteFile(Bmp(), good_file); }, -1, "Range check error"},
      {"missing bmp", [] {}, 300, "Cannot open file"},
      {"not a bitmap",
       [&] {
         WriteFile(Bmp(), {'G', 'I', 'F', '8', '9', 'a', 0, 0});
       },
       300, "Bitmap image is not valid"},
      {"empty file", [&] { WriteFile(Bmp(), {}); }, 300, "Bitmap image is not valid"},
      {"cut short",
       [&] {
         // The header still promises 30 rows of 120 bytes, but the last 100 bytes are gone.
         WriteFile(Bmp(), std::vector<std::uint8_t>(good_file.begin(), good_file.end() - 100));
       },
       300, "Bitmap image is not valid"},
      {"width 0",
       [&] {
         // With no width the rows take no bytes, so the file is complete for what its header says.
         // It is therefore reported as empty and not as invalid.
         WriteDibAsBmp(MakeDib({0, 30, 24, false, {}}, Smooth), Bmp());
       },
       300, "Bitmap image is empty"},
      {"height 0",
       [&] {
         WriteDibAsBmp(MakeDib({40, 0, 24, false, {}}, Smooth), Bmp());
       },
       300, "Bitmap image is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the way for the check at the end of the loop, so that a JPEG found there can only
    // come from this case. Removing a file that does not exist is no error.
    std::filesystem::remove(Jpeg());
    // For the missing BMP this does nothing and relies on the case before it having left no file,
    // so that case cannot simply be moved to another place in the table.
    c.prepare();
    try {
      ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(c.dpi));
      // ADD_FAILURE records the failure without throwing, so the handler is not entered and the
      // two file checks still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Only the start of the text is compared, which leaves the rest of the message free to vary.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.what)) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(Jpeg()));
    EXPECT_FALSE(std::filesystem::exists(Bmp()));
  }
}

TEST_F(FinishingTest, RangeErrorIsOutOfRangeAndMissingFileIsFileNotFound) {
  WriteBmp({8, 8, 24, false, {}}, Smooth);
  EXPECT_THROW(ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(70000)), std::out_of_range);
  try {
    // The resolution is valid this time, but the failed call above has already deleted the BMP,
    // and that is what makes the file missing here.
    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
    ADD_FAILURE() << "no error";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.code(), platform::ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(FinishingTest, ExistingJpegIsOverwritten) {
  // One MiB, far longer than the new JPEG, so writing over the old file without shortening it
  // would leave a tail of 0xAB.
  WriteFile(Jpeg(), std::vector<std::uint8_t>(1 << 20, 0xAB));
  WriteBmp({32, 32, 24, false, {}}, Smooth);
  ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
  const std::vector<std::uint8_t> jpeg = ReadFile(Jpeg());
  ASSERT_LT(jpeg.size(), 1u << 20);
  // FF D8 opens a JPEG stream and FF D9 closes it; finding the closing pair in the last two bytes
  // shows that nothing of the old file follows.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
}

// A download holding the file (a reader that denies writers) makes the creation fail, and the
// file it is reading stays as it was.
TEST_F(FinishingTest, JpegHeldByAReaderCannotBeCreated) {
  const std::vector<std::uint8_t> old(1000, 0x55);
  WriteFile(Jpeg(), old);
  // Must stay open across the conversion, because it is this handle that makes the creation fail.
  auto reader = platform::sharedfile::SharedFile::OpenReadDenyWrite(Jpeg());
  WriteBmp({32, 32, 24, false, {}}, Smooth);
  try {
    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
    ADD_FAILURE() << "no error";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(e.code(), platform::ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create file")) << e.what();
  }
  reader.Close();
  EXPECT_EQ(ReadFile(Jpeg()), old);
  EXPECT_FALSE(std::filesystem::exists(Bmp()));
}

// The encoder is libjpeg's own defaults with quality 90, baseline and the float DCT: cjpeg with
// those switches makes the same stream from the same BMP, but for the density, which it takes
// from the BMP's pixels per metre; with those five bytes patched alike the files are identical.
TEST_F(FinishingTest, SameBytesAsCjpegWithTheSameSettings) {
  const char* cjpeg = "/usr/bin/cjpeg";
  // A machine without the tool skips the comparison instead of failing it.
  if (!std::filesystem::exists(cjpeg)) GTEST_SKIP() << "cjpeg is not installed";
  struct Case {
    const char* name;
    DibSpec spec;
    std::uint32_t (*value)(int, int);
  };
  // None of the noise sizes is a multiple of 16 in either direction, so the blocks at the right
  // and bottom edges are only partly covered, and the way they are filled up has to match as well.
  // 17 by 9 needs two blocks of 16 by 16 across and one down.
  const Case cases[] = {
      {"noise 301x203", {301, 203, 24, false, {}}, Noise},
      {"smooth 64x48", {64, 48, 24, false, {}}, Smooth},
      {"noise 17x9", {17, 9, 24, false, {}}, Noise},
      {"32-bit noise 100x70", {100, 70, 32, false, {}}, Noise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBmp(c.spec, c.value);
    const auto reference = Dir() / "reference.jpg";
    // cjpeg has to run first: both encoders read the same BMP, and ConvertBmpToJpeg deletes it.
    const auto run = testing::RunProcess({cjpeg, "-quality", "90", "-dct", "float", "-baseline",
                                          "-outfile", reference.string(), Bmp().string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
    std::vector<std::uint8_t> want = ReadFile(reference);
    // The patch below writes bytes 13 to 17, so the reference must be longer than that.
    ASSERT_GT(want.size(), 18u);
    // The unit, dots per inch, and then 300 twice with the high byte first, as the conversion
    // below writes for Resolution(300).
    const std::uint8_t density[] = {0x01, 0x01, 0x2C, 0x01, 0x2C};
    std::copy(std::begin(density), std::end(density), want.begin() + 13);
    EXPECT_EQ(ReadFile(Jpeg()), want);
  }
}

// Finishing reads the bitmap row by row, from the file or from the bitmap in memory, and hands
// 24- and 32-bit rows to the encoder as stored; the JPEG must be the one that the picture's RGB
// pixels give when encoded whole, for every pixel format, orientation and a bitmap larger than
// one read block.
TEST_F(FinishingTest, RowByRowGivesTheBytesOfTheWholePicture) {
  const std::vector<Rgb> sixteen = SixteenColours(9);
  // The top-down cases matter because the rows then lie in the file in the opposite order, yet the
  // JPEG must start with the same top row. The last three hold more than 3 million bytes of pixels
  // each.
  const PixelCase cases[] = {
      {"1-bit",
       {67, 41, 1, false, {{0, 0, 0}, {255, 255, 255}}},
       [](int x, int y) -> std::uint32_t { return (x / 3 + y / 5) % 2; }},
      {"4-bit top-down",
       {63, 47, 4, true, sixteen},
       [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(x + y) % 16; }},
      {"8-bit grey",
       {64, 48, 8, false, testing::GreyPalette()},
       [](int x, int y) -> std::uint32_t { return Noise(x, y) & 0xFF; }},
      {"16-bit", {62, 46, 16, false, {}}, Noise},
      {"24-bit odd width", {63, 47, 24, false, {}}, Noise},
      {"32-bit top-down", {64, 48, 32, true, {}}, Noise},
      {"24-bit many blocks", {1203, 1201, 24, false, {}}, Noise},
      {"24-bit many blocks top-down", {1203, 1201, 24, true, {}}, Noise},
      {"32-bit many blocks", {801, 1001, 32, false, {}}, Noise},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> dib = MakeDib(c.spec, c.value);
    WriteDibAsBmp(dib, Bmp());
    // The expected picture is worked out from the pixel function and not read back from the BMP,
    // so a mistake in the reader cannot appear on both sides and cancel out.
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < c.spec.height; ++y) {
      for (int x = 0; x < c.spec.width; ++x) {
        const Rgb p = testing::ExpectedPixel(c.spec, c.value(x, y));
        rgb.insert(rgb.end(), {p.r, p.g, p.b});
      }
    }
    const platform::jpeg::JpegBytes whole = EncodeWhole(c.spec.width, c.spec.height, rgb, 300);
    const std::vector<std::uint8_t> want(whole.begin(), whole.end());

    ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300));
    EXPECT_EQ(ReadFile(Jpeg()), want) << "from the file";
    // Without this, a conversion from memory that wrote nothing would pass on the JPEG left by the
    // conversion from the file.
    std::filesystem::remove(Jpeg());
    ConvertDibToJpeg(dib, Jpeg(), Resolution(300));
    EXPECT_EQ(ReadFile(Jpeg()), want) << "from memory";
  }
}

// The bitmap in memory is judged as its file would be, and its errors reach the caller the same.
TEST_F(FinishingTest, BitmapInMemoryFailsAsItsFileWould) {
  std::vector<std::uint8_t> cut = MakeDib({40, 30, 24, false, {}}, Smooth);
  // The header is unchanged and still asks for all 30 rows.
  cut.resize(cut.size() - 100);
  // The header and half of a 256-colour palette.
  std::vector<std::uint8_t> grey_cut = MakeDib({4, 4, 8, false, testing::GreyPalette()},
                                               [](int, int) -> std::uint32_t { return 0; });
  // 512 bytes hold 128 entries of four bytes, while the header still counts 256, so the palette
  // alone runs past the end.
  grey_cut.resize(40 + 512);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> dib;
    int dpi;
    const char* what;
  };
  const Case cases[] = {
      {"cut short", cut, 300, "Bitmap image is not valid"},
      {"too short for a header", std::vector<std::uint8_t>(8, 0), 300, "Bitmap image is not valid"},
      {"palette past the end", grey_cut, 300, "Bitmap image is not valid"},
      {"height 0", MakeDib({40, 0, 24, false, {}}, Smooth), 300, "Bitmap image is empty"},
      {"resolution out of range", MakeDib({8, 8, 24, false, {}}, Smooth), 70000,
       "Range check error"},
      // Wider than a JPEG may be: libjpeg's own error, as an exception.
      {"wider than JPEG allows", MakeDib({70000, 1, 24, false, {}}, Smooth), 300, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConvertDibToJpeg(c.dib, Jpeg(), Resolution(c.dpi));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.what)) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    // No conversion in this loop succeeds, so unlike the file test it has no earlier JPEG to
    // remove before each case.
    EXPECT_FALSE(std::filesystem::exists(Jpeg()));
  }
  // The same libjpeg error from a file: the bitmap file is deleted all the same.
  WriteBmp({70000, 1, 24, false, {}}, Smooth);
  // std::out_of_range is not derived from std::runtime_error, so this also tells libjpeg's error
  // apart from that of a resolution out of range.
  EXPECT_THROW(ConvertBmpToJpeg(Bmp(), Jpeg(), Resolution(300)), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(Bmp()));
  EXPECT_FALSE(std::filesystem::exists(Jpeg()));
}

}  // namespace
}  // namespace quillet
