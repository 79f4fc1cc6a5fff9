// The SANE bridge's pure parts: names, image encoding, capability negotiation, status mapping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/twain/container.h"
#include "platform/twain/dib.h"
#include "platform/twain/sane_bridge/sane_bridge_caps.h"
#include "platform/twain/sane_bridge/sane_bridge_image.h"
#include "platform/twain/sane_bridge/sane_bridge_names.h"
#include "platform/twain/sane_bridge/sane_bridge_status.h"

namespace platform::twain::sane_bridge {
namespace {

// ---- Names ----------------------------------------------------------------------------------

TEST(ProductNames, FitATwStr32AndStayUnique) {
  // Vendor and model are joined by a space, which is left out when either is empty. The suffix
  // counts towards the limit: " (2)" takes 4 characters, so 28 of the name remain and the total is
  // again 32.
  const std::vector<std::string> names = UniqueProductNames({
      {"Noname", "frontend-tester virtual device"},
      {"Noname", "frontend-tester virtual device"},
      {"Noname", "frontend-tester virtual device"},
      {"Canon", "LiDE 220"},
      {"", "Model only"},
      {"Vendor only", ""},
  });
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Noname frontend-tester virtual d",  // 32 characters
                       "Noname frontend-tester virtu (2)",
                       "Noname frontend-tester virtu (3)",
                       "Canon LiDE 220",
                       "Model only",
                       "Vendor only",
                   }));
  for (const std::string& n : names) EXPECT_LE(n.size(), kMaxIdentityText);
}

TEST(ProductNames, ASuffixNeverCollidesWithARealName) {
  // The third device would become "A B (2)", but the second one already has that as its real name,
  // so numbering moves on to 3.
  EXPECT_EQ(UniqueProductNames({{"A", "B"}, {"A", "B (2)"}, {"A", "B"}}),
            (std::vector<std::string>{"A B", "A B (2)", "A B (3)"}));
}

TEST(ProductNames, CutNeverSplitsAUtf8Character) {
  // 31 ASCII bytes, then a two-byte character that would straddle the limit.
  const std::string text = std::string(31, 'x') + "\xC3\xA9" + "tail";
  // The two-byte character would occupy bytes 32 and 33. Cutting at 32 would leave half of it, so
  // the whole character goes and 31 bytes remain.
  EXPECT_EQ(TruncateUtf8(text), std::string(31, 'x'));
  EXPECT_EQ(TruncateUtf8("short"), "short");
}

// ---- Image encoding -------------------------------------------------------------------------

struct DecodedDib {
  BitmapInfoHeader header;
  std::vector<std::uint8_t> palette;  // 4 bytes per entry
  std::vector<std::uint8_t> rows;     // as stored: bottom-up, padded
};

// Splits a DIB into its three consecutive parts. The header comes first because the palette's
// length is derived from it, and whatever follows the palette is taken as rows. Nothing checks the
// length, so the input must hold at least header and palette.
DecodedDib Decode(const std::vector<std::uint8_t>& dib) {
  DecodedDib d;
  std::memcpy(&d.header, dib.data(), sizeof d.header);
  const std::size_t palette = DibPaletteEntries(d.header) * 4;
  d.palette.assign(dib.begin() + sizeof d.header, dib.begin() + sizeof d.header + palette);
  d.rows.assign(dib.begin() + sizeof d.header + palette, dib.end());
  return d;
}

// The SANE samples of pixel (x, y) read back through the DIB's rows and palette.
std::vector<int> SamplesAt(const DecodedDib& d, int x, int y) {
  // Stored rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 15 bytes and take 16.
  const std::size_t stride = DibStride(d.header.biWidth, d.header.biBitCount);
  // Rows are stored bottom-up: in a picture 3 high, y = 0 is stored row 2.
  const std::uint8_t* row = &d.rows[(d.header.biHeight - 1 - y) * stride];
  // A DIB stores blue, green, red; the order is turned round to match SANE's red, green, blue.
  if (d.header.biBitCount == 24) return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
  // The index stands for the grey value itself, which holds only with the identity palette that
  // the round trip checks first.
  if (d.header.biBitCount == 8) return {row[x]};
  // The leftmost pixel is the highest bit: x = 9 is in byte 1, shifted right by 6.
  const int index = (row[x / 8] >> (7 - x % 8)) & 1;
  return {d.palette[4 * index] == 0 ? 1 : 0};  // back to SANE's 1 = black
}

// The reference for SamplesAt, read straight from the scanner's layout: rows top first, samples
// interleaved, one byte each unless the depth is one bit. Stepping by bytes_per_line skips any
// padding the backend adds.
std::vector<int> SaneSamplesAt(const ScannedImage& image, int x, int y) {
  const std::uint8_t* row = &image.pixels[y * image.bytes_per_line];
  if (image.bits_per_sample == 1) return {(row[x / 8] >> (7 - x % 8)) & 1};
  std::vector<int> s;
  for (int c = 0; c < image.channels; ++c) s.push_back(row[x * image.channels + c]);
  return s;
}

struct ImageCase {
  const char* name;
  // bytes_per_line may exceed what the pixels need, as with 5 grey pixels in a row of 9 bytes.
  int width, height, channels, bits, bytes_per_line;
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageRoundTrip : public testing::TestWithParam<ImageCase> {};

// Encodes one image in several ways, in memory, to a file and row by row, and requires the same
// bytes from each. Only then is the DIB decoded and compared with the source pixel by pixel, so
// one decoding vouches for all the ways of writing.
TEST_P(ImageRoundTrip, EveryPixelSurvivesUnchanged) {
  const ImageCase& c = GetParam();
  ScannedImage image;
  image.width = c.width;
  image.height = c.height;
  image.channels = c.channels;
  image.bits_per_sample = c.bits;
  image.bytes_per_line = c.bytes_per_line;
  // The two resolutions differ so that swapping the axes would show in the header.
  image.x_dpi = 300;
  image.y_dpi = 150;
  image.pixels.resize(static_cast<std::size_t>(c.height) * c.bytes_per_line);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Neighbouring bytes differ by 37 modulo 256, and as 37 is odd the pattern repeats only after
    // 256 bytes. Swapped channels or shifted pixels therefore cannot pass as correct.
    image.pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }

  const std::vector<std::uint8_t> file = EncodeBmpFile(image);
  const std::vector<std::uint8_t> dib = EncodeDib(image);
  BitmapFileHeader fh;
  std::memcpy(&fh, file.data(), sizeof fh);
  // Copied out of the packed header before comparing.
  const std::uint16_t type = fh.bfType;
  // EXPECT_EQ takes its arguments by reference, and a reference into a packed struct could be
  // misaligned.
  const std::uint32_t size = fh.bfSize, offset = fh.bfOffBits;
  EXPECT_EQ(type, 0x4D42);
  EXPECT_EQ(size, file.size());
  ASSERT_EQ(file.size(), sizeof fh + dib.size());
  // A BMP file is the file header followed by the very bytes of the DIB.
  EXPECT_EQ(0, std::memcmp(file.data() + sizeof fh, dib.data(), dib.size()));
  // Written a few rows at a time, the file holds the same bytes.
  const std::string path = testing::TempDir() + "/round_trip_" + c.name + ".bmp";
  ASSERT_TRUE(WriteBmpFile(image, path));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_TRUE(written == file);
  // Streamed as the device delivers rows, top first in runs of any length, the file is the same;
  // also when the page comes shorter than announced, or longer.
  for (const int announced : {c.height, c.height + 3, c.height - 1}) {
    // A case one row high would announce 0 rows in the last round, which is left out.
    if (announced <= 0) continue;
    for (const int run : {1, 2, c.height}) {
      // The writer gets the format without pixels, and the announced height may be wrong. The real
      // rows reach it only through WriteRows.
      ScannedImage format = image;
      format.pixels.clear();
      format.height = announced;
      BmpStreamWriter writer(format, path);
      for (int y = 0; y < c.height; y += run) {
        // The last run is cut to what remains: 3 rows in runs of 2 arrive as 2 and then 1.
        ASSERT_TRUE(
            writer.WriteRows(&image.pixels[y * c.bytes_per_line], std::min(run, c.height - y)));
      }
      // Finish must come before the file is read back. When 3 rows too many were announced, the
      // result still has to equal the file of the real height, header included.
      ASSERT_TRUE(writer.Finish());
      std::ifstream streamed_in(path, std::ios::binary);
      const std::vector<std::uint8_t> streamed((std::istreambuf_iterator<char>(streamed_in)),
                                               std::istreambuf_iterator<char>());
      std::remove(path.c_str());
      // The else branch also takes the exact height, where the cut removes nothing and the
      // expected file is the whole image.
      if (announced > c.height) {
        EXPECT_TRUE(streamed == file) << "announced " << announced << ", runs of " << run;
      } else {
        // Rows past the announced height are dropped: the file of the first `announced` rows.
        ScannedImage cut = image;
        cut.height = announced;
        cut.pixels.resize(static_cast<std::size_t>(announced) * c.bytes_per_line);
        EXPECT_TRUE(streamed == EncodeBmpFile(cut))
            << "announced " << announced << ", runs of " << run;
      }
    }
  }

  const DecodedDib d = Decode(dib);
  // The pixel offset depends on the palette: 14 + 40 = 54 bytes for 24-bit colour, which has none,
  // and 54 + 256 * 4 = 1078 for 8-bit grey.
  EXPECT_EQ(offset, sizeof fh + sizeof d.header + d.palette.size());
  const std::int32_t width = d.header.biWidth, height = d.header.biHeight;
  const std::int32_t x_ppm = d.header.biXPelsPerMeter, y_ppm = d.header.biYPelsPerMeter;
  const int bits = d.header.biBitCount;
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(bits, c.channels * c.bits);
  EXPECT_EQ(x_ppm, DpiToPelsPerMeter(300));
  EXPECT_EQ(y_ppm, DpiToPelsPerMeter(150));
  // This has to be an ASSERT, since SamplesAt indexes the rows without checking bounds.
  ASSERT_EQ(d.rows.size(), DibStride(c.width, d.header.biBitCount) * c.height);
  if (c.channels == 1 && c.bits == 8) {
    // Looks at the first byte of each 4-byte entry, the blue one.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(d.palette[4 * i], i);  // identity grey palette
  }
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // Stops at the first wrong pixel; the widest case has 270000 of them, and one layout error
      // could spoil them all.
      ASSERT_EQ(SamplesAt(d, x, y), SaneSamplesAt(image, x, y)) << "pixel " << x << "," << y;
    }
  }
}

// Values are width, height, channels, bits and bytes per line. The padded cases have rows longer
// than their pixels, such as 3 RGB pixels, 9 bytes, in a row of 12. Lineart's 13 pixels leave 3
// bits of the second byte unused.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageRoundTrip,
    testing::Values(ImageCase{"Rgb", 5, 3, 3, 8, 15}, ImageCase{"RgbRowPadding", 3, 2, 3, 8, 12},
                    ImageCase{"Gray", 7, 4, 1, 8, 7},
                    ImageCase{"GrayBackendPadding", 5, 3, 1, 8, 9},
                    ImageCase{"Lineart", 13, 3, 1, 1, 2}, ImageCase{"LineartWide", 40, 2, 1, 1, 5},
                    // Rows longer than the file writer's block: one write per row.
                    ImageCase{"RgbRowsWiderThanAWrite", 90000, 3, 3, 8, 270000}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(ImageEncoding, RefusesWhatItCannotWrite) {
  ScannedImage image;
  image.width = 2;
  image.height = 2;
  image.channels = 3;
  image.bits_per_sample = 16;
  // Two pixels of three 16-bit samples are 12 bytes, so row length and buffer agree and the depth
  // alone is refused.
  image.bytes_per_line = 12;
  image.pixels.resize(24);
  EXPECT_THROW(EncodeDib(image), std::invalid_argument);
  // The depth is put right first, so that the row length is the only reason left to refuse.
  image.bits_per_sample = 8;
  image.bytes_per_line = 5;  // shorter than two RGB pixels
  EXPECT_THROW(EncodeDib(image), std::invalid_argument);
}

// ---- Capability negotiation -----------------------------------------------------------------

// Frees a container block on every path.
struct Cap {
  TW_CAPABILITY cap{};
  // Starts as a query does, with no container. To set a value, the caller fills in ConType and
  // hContainer before the call.
  explicit Cap(TW_UINT16 id) {
    cap.Cap = id;
    cap.ConType = TWON_DONTCARE16;
  }
  // Frees the block whether MakeOneValue or a query put it there; after a refused query the
  // pointer may be null, which free accepts. A copy of a Cap would free the same block twice, so
  // it is passed by reference.
  ~Cap() { std::free(cap.hContainer); }
  template <typename T>
  const T& As() const {
    // The cast is unchecked: make sure of ConType before choosing T.
    return *static_cast<const T*>(cap.hContainer);
  }
};

// A quant of 0 stands for a range without steps, where any value between the ends is allowed.
NumberOffer Range(double min, double max, double quant) {
  NumberOffer o;
  o.kind = NumberOffer::Kind::kRange;
  o.min = min;
  o.max = max;
  o.quant = quant;
  return o;
}

NumberOffer List(std::vector<double> values) {
  NumberOffer o;
  o.kind = NumberOffer::Kind::kList;
  o.values = std::move(values);
  return o;
}

// The options of SANE's test backend: 1..1200 dpi, a 200 mm square bed, Gray and Color.
DeviceOptions TestBackendLike() {
  DeviceOptions o;
  o.resolution = Range(1, 1200, 1);
  o.resolution_current = 50;
  // The four entries are left, top, right and bottom in millimetres, all with the same limits
  // here. The current frame below uses the same order.
  for (auto& f : o.frame) f = Range(0, 200, 1);
  o.frame_current = {0, 0, 80, 100};
  o.modes = {{ColourMode::kGray, "Gray"}, {ColourMode::kColor, "Color"}};
  o.mode_current = ColourMode::kGray;
  return o;
}

// Holds the three things a negotiation works on: what the device offers, the settings at opening
// and the settings in force. Setting a capability changes only the last, and a reset restores from
// the second, so tests look at settings_ to see what a call really did.
class Negotiation : public testing::Test {
 protected:
  TwainOutcome Run(TW_UINT16 msg, Cap& c) {
    return Capability(options_, defaults_, settings_, msg, c.cap);
  }
  // The container belongs to the local Cap and is freed on return, so only what was copied into
  // settings_ outlasts the call.
  TwainOutcome SetUInt16(TW_UINT16 cap, TW_UINT16 value) {
    Cap c(cap);
    c.cap.ConType = TWON_ONEVALUE;
    c.cap.hContainer = MakeOneValue<TW_UINT16>(TWTY_UINT16, value);
    return Run(MSG_SET, c);
  }
  TwainOutcome SetFix32(TW_UINT16 cap, double value) {
    Cap c(cap);
    c.cap.ConType = TWON_ONEVALUE;
    // The value is rounded to a multiple of 1/65536 on its way in, so what arrives may differ
    // slightly from the argument.
    c.cap.hContainer = MakeOneValue<TW_FIX32>(TWTY_FIX32, ToFix32(value));
    return Run(MSG_SET, c);
  }
  double GetFix32(TW_UINT16 cap) {
    Cap c(cap);
    // An ASSERT would need a function returning void, so this can only be an EXPECT.
    EXPECT_EQ(Run(MSG_GETCURRENT, c).return_code, TWRC_SUCCESS);
    return FromFix32(UnpackItem<TW_FIX32>(c.As<TW_ONEVALUE>().Item));
  }
  // Order matters: the defaults are derived from the new options and the settings are copied from
  // the defaults. Anything negotiated before is dropped.
  void Reopen(DeviceOptions options) {
    options_ = std::move(options);
    defaults_ = DefaultSettings(options_);
    settings_ = defaults_;
  }
  void SetUp() override { Reopen(TestBackendLike()); }

  DeviceOptions options_;
  Settings defaults_, settings_;
};

TEST_F(Negotiation, ResolutionRangeBecomesATwRangeOfFix32) {
  Cap c(ICAP_XRESOLUTION);
  ASSERT_EQ(Run(MSG_GET, c).return_code, TWRC_SUCCESS);
  // The container type decides how the block is read, so a wrong one must end the test before the
  // cast.
  ASSERT_EQ(c.cap.ConType, TWON_RANGE);
  const auto& r = c.As<TW_RANGE>();
  EXPECT_EQ(r.ItemType, TWTY_FIX32);
  EXPECT_EQ(FromFix32(UnpackItem<TW_FIX32>(r.MinValue)), 1);
  EXPECT_EQ(FromFix32(UnpackItem<TW_FIX32>(r.MaxValue)), 1200);
  EXPECT_EQ(FromFix32(UnpackItem<TW_FIX32>(r.StepSize)), 1);
  EXPECT_EQ(FromFix32(UnpackItem<TW_FIX32>(r.CurrentValue)), 50);
}

TEST_F(Negotiation, ResolutionWordListBecomesAnEnumeration) {
  DeviceOptions o = TestBackendLike();
  o.resolution = List({75, 150, 300, 600});
  o.resolution_current = 300;
  Reopen(o);
  Cap c(ICAP_XRESOLUTION);
  ASSERT_EQ(Run(MSG_GET, c).return_code, TWRC_SUCCESS);
  ASSERT_EQ(c.cap.ConType, TWON_ENUMERATION);
  const auto& e = c.As<TW_ENUMERATION>();
  ASSERT_EQ(e.NumItems, 4u);
  std::vector<double> items;
  for (TW_UINT32 i = 0; i < e.NumItems; ++i) {
    TW_FIX32 f;
    // ItemList is a plain byte array with 4 bytes per value; copying avoids reading a TW_FIX32
    // from an address that may not be aligned for it.
    std::memcpy(&f, e.ItemList + 4 * i, 4);
    items.push_back(FromFix32(f));
  }
  EXPECT_EQ(items, (std::vector<double>{75, 150, 300, 600}));
  // The index counts from 0, so 2 is the third word, 300, the device's current resolution.
  EXPECT_EQ(e.CurrentIndex, 2u);

  // A value between the words moves to the nearest one, and says so.
  EXPECT_EQ(SetFix32(ICAP_XRESOLUTION, 310).return_code, TWRC_CHECKSTATUS);
  // 310 is 10 away from 300 and 290 away from 600.
  EXPECT_EQ(GetFix32(ICAP_XRESOLUTION), 300);
}

TEST_F(Negotiation, ResolutionSetWithinAndOutsideTheRange) {
  EXPECT_EQ(SetFix32(ICAP_XRESOLUTION, 300).return_code, TWRC_SUCCESS);
  EXPECT_EQ(SetFix32(ICAP_YRESOLUTION, 150).return_code, TWRC_SUCCESS);
  EXPECT_EQ(settings_.x_dpi, 300);
  EXPECT_EQ(settings_.y_dpi, 150);
  // Above the maximum of 1200 the value is refused outright, not clipped, unlike a value that
  // merely falls between two steps.
  const TwainOutcome too_high = SetFix32(ICAP_XRESOLUTION, 2400);
  EXPECT_EQ(too_high.return_code, TWRC_FAILURE);
  EXPECT_EQ(too_high.condition_code, TWCC_BADVALUE);
  EXPECT_EQ(settings_.x_dpi, 300);  // a refused value changes nothing
  // Between the steps of the range: moved onto one.
  EXPECT_EQ(SetFix32(ICAP_XRESOLUTION, 300.5).return_code, TWRC_CHECKSTATUS);
}

TEST_F(Negotiation, LengthsFollowTheUnitInForce) {
  // 200 mm of bed.
  EXPECT_NEAR(GetFix32(ICAP_PHYSICALWIDTH), 200 / 25.4, 1.0 / 65536);
  // The tolerance of 1/65536 is one step of the fixed-point format, the most that rounding can
  // cost here.
  EXPECT_NEAR(GetFix32(ICAP_PHYSICALHEIGHT), 200 / 25.4, 1.0 / 65536);
  ASSERT_EQ(SetUInt16(ICAP_UNITS, TWUN_CENTIMETERS).return_code, TWRC_SUCCESS);
  EXPECT_NEAR(GetFix32(ICAP_PHYSICALWIDTH), 20, 1.0 / 65536);
  // Resolution counts pixels per centimetre now.
  EXPECT_NEAR(GetFix32(ICAP_XRESOLUTION), 50 / 2.54, 1.0 / 65536);
  // 300 / 2.54 is about 118.11 and is rounded in fixed point, so converting it back does not give
  // exactly 300. That tiny error must be absorbed by the step of 1 and must not be reported as a
  // changed value, hence plain success and 300 within 1e-9.
  EXPECT_EQ(SetFix32(ICAP_XRESOLUTION, 300 / 2.54).return_code, TWRC_SUCCESS);
  EXPECT_NEAR(settings_.x_dpi, 300, 1e-9);
  // The unit stays as it was; pixels are not offered.
  EXPECT_EQ(SetUInt16(ICAP_UNITS, TWUN_PIXELS).return_code, TWRC_FAILURE);
}

TEST_F(Negotiation, PhysicalSizeIsFromTheLowestCornerToTheHighestEdge) {
  DeviceOptions o = TestBackendLike();
  // The lowest left edge is 2 and the highest right edge in the list is 214, which makes 212 mm,
  // about 8.35 inches.
  o.frame[0] = Range(2, 210, 0);  // tl-x
  o.frame[2] = List({100, 214});  // br-x
  Reopen(o);
  EXPECT_NEAR(GetFix32(ICAP_PHYSICALWIDTH), 212 / 25.4, 1.0 / 65536);
  Cap set(ICAP_PHYSICALWIDTH);
  set.cap.ConType = TWON_ONEVALUE;
  set.cap.hContainer = MakeOneValue<TW_FIX32>(TWTY_FIX32, ToFix32(1));
  // One inch would be a plausible width, so the refusal is about setting at all: the physical size
  // is read-only.
  EXPECT_EQ(Run(MSG_SET, set).condition_code, TWCC_CAPBADOPERATION);
}

TEST_F(Negotiation, NoGeometryMeansNoPhysicalSize) {
  DeviceOptions o = TestBackendLike();
  o.frame = {};
  Reopen(o);
  Cap c(ICAP_PHYSICALWIDTH);
  const TwainOutcome outcome = Run(MSG_GET, c);
  EXPECT_EQ(outcome.return_code, TWRC_FAILURE);
  EXPECT_EQ(outcome.condition_code, TWCC_CAPUNSUPPORTED);
  // A refused query leaves no container behind.
  EXPECT_EQ(c.cap.hContainer, nullptr);
}

TEST_F(Negotiation, PixelTypesComeFromTheModeOption) {
  Cap c(ICAP_PIXELTYPE);
  ASSERT_EQ(Run(MSG_GET, c).return_code, TWRC_SUCCESS);
  ASSERT_EQ(c.cap.ConType, TWON_ENUMERATION);
  const auto& e = c.As<TW_ENUMERATION>();
  // Must hold before the copy below, which reads exactly two items.
  ASSERT_EQ(e.NumItems, 2u);
  TW_UINT16 items[2];
  std::memcpy(items, e.ItemList, sizeof items);
  EXPECT_EQ(items[0], TWPT_GRAY);
  EXPECT_EQ(items[1], TWPT_RGB);
  EXPECT_EQ(e.CurrentIndex, 0u);  // the device is in Gray
  // The way back from the pixel type gives the device's own spelling of the mode, which is the
  // string its option takes.
  EXPECT_EQ(SaneModeFor(options_, TWPT_RGB), "Color");
  EXPECT_EQ(SetUInt16(ICAP_PIXELTYPE, TWPT_BW).condition_code, TWCC_BADVALUE);
}

TEST_F(Negotiation, BitDepthMaySetBeforeItsPixelType) {
  // The order applications use: depth first, then the type it belongs to.
  EXPECT_EQ(SetUInt16(ICAP_BITDEPTH, 24).return_code, TWRC_SUCCESS);
  // The depth of 24 was accepted while the type was still grey, because another mode offered by
  // the device uses it. Choosing RGB then makes the pair consistent.
  EXPECT_EQ(SetUInt16(ICAP_PIXELTYPE, TWPT_RGB).return_code, TWRC_SUCCESS);
  EXPECT_EQ(settings_.pixel_type, TWPT_RGB);
  EXPECT_EQ(settings_.bit_depth, 24);
  EXPECT_EQ(SetUInt16(ICAP_BITDEPTH, 8).return_code, TWRC_SUCCESS);
  EXPECT_EQ(SetUInt16(ICAP_PIXELTYPE, TWPT_GRAY).return_code, TWRC_SUCCESS);
  // The same holds on the way back: 8 is taken while RGB is in force and stays once grey is
  // chosen.
  EXPECT_EQ(settings_.bit_depth, 8);
  EXPECT_EQ(SetUInt16(ICAP_BITDEPTH, 1).return_code, TWRC_FAILURE);  // no lineart here
}

TEST_F(Negotiation, FeederAndDuplexAreTakenOnlyWhereTheDeviceHasThem) {
  auto set_bool = [this](TW_UINT16 cap, bool value) {
    Cap c(cap);
    c.cap.ConType = TWON_ONEVALUE;
    c.cap.hContainer = MakeOneValue<TW_BOOL>(TWTY_BOOL, value ? 1 : 0);
    return Run(MSG_SET, c).return_code;
  };
  auto get = [this](TW_UINT16 cap) {
    Cap c(cap);
    EXPECT_EQ(Run(MSG_GETCURRENT, c).return_code, TWRC_SUCCESS);
    // TW_BOOL has the width of TW_UINT16, so one reader serves both the flags and CAP_DUPLEX.
    return UnpackItem<TW_UINT16>(c.As<TW_ONEVALUE>().Item);
  };
  // The test backend's options have no source at all.
  EXPECT_EQ(set_bool(CAP_FEEDERENABLED, true), TWRC_FAILURE);
  // Without a feeder these capabilities still answer, with false or none, and do not fail as
  // unsupported.
  EXPECT_EQ(get(CAP_FEEDERLOADED), TW_FALSE);
  EXPECT_EQ(get(CAP_DUPLEX), TWDX_NONE);
  EXPECT_EQ(get(CAP_AUTOFEED), TW_FALSE);

  DeviceOptions simplex = TestBackendLike();
  simplex.sources = {{SourceKind::kFlatbed, "Flatbed"}, {SourceKind::kFeeder, "ADF"}};
  Reopen(simplex);
  EXPECT_EQ(get(CAP_FEEDERENABLED), TW_FALSE);  // the glass until asked
  EXPECT_EQ(get(CAP_AUTOFEED), TW_TRUE);
  EXPECT_EQ(set_bool(CAP_FEEDERENABLED, true), TWRC_SUCCESS);
  EXPECT_TRUE(settings_.feeder_enabled);
  // The feeder is on, but this device lists no duplex source, so both sides cannot be asked for.
  EXPECT_EQ(set_bool(CAP_DUPLEXENABLED, true), TWRC_FAILURE);
  EXPECT_EQ(get(CAP_FEEDERLOADED), TW_TRUE);

  DeviceOptions duplex = simplex;
  duplex.sources.push_back({SourceKind::kFeederDuplex, "ADF Duplex"});
  Reopen(duplex);
  EXPECT_EQ(get(CAP_DUPLEX), TWDX_1PASSDUPLEX);
  EXPECT_EQ(set_bool(CAP_DUPLEXENABLED, true), TWRC_SUCCESS);
  // A reset needs no container, since the value comes from defaults_, where duplex is off.
  Cap reset(CAP_DUPLEXENABLED);
  EXPECT_EQ(Run(MSG_RESET, reset).return_code, TWRC_SUCCESS);
  EXPECT_FALSE(settings_.duplex_enabled);
}

TEST_F(Negotiation, TransferAndFileFormat) {
  EXPECT_EQ(SetUInt16(ICAP_XFERMECH, TWSX_FILE).return_code, TWRC_SUCCESS);
  EXPECT_EQ(SetUInt16(ICAP_XFERMECH, TWSX_MEMORY).return_code, TWRC_FAILURE);
  // The refused memory transfer has left the earlier choice in place.
  EXPECT_EQ(settings_.xfer_mech, TWSX_FILE);
  Cap formats(ICAP_IMAGEFILEFORMAT);
  ASSERT_EQ(Run(MSG_GET, formats).return_code, TWRC_SUCCESS);
  ASSERT_EQ(formats.cap.ConType, TWON_ENUMERATION);
  EXPECT_EQ(formats.As<TW_ENUMERATION>().NumItems, 2u);
  EXPECT_EQ(SetUInt16(ICAP_IMAGEFILEFORMAT, TWFF_JFIF).return_code, TWRC_SUCCESS);
  EXPECT_EQ(settings_.file_format, TWFF_JFIF);
  EXPECT_EQ(SetUInt16(ICAP_IMAGEFILEFORMAT, TWFF_TIFF).return_code, TWRC_FAILURE);
  EXPECT_EQ(settings_.file_format, TWFF_JFIF);
}

TEST_F(Negotiation, ResetRestoresTheValueAtOpening) {
  // Moves away from the default first, as otherwise a reset that did nothing would pass too.
  ASSERT_EQ(SetUInt16(ICAP_UNITS, TWUN_CENTIMETERS).return_code, TWRC_SUCCESS);
  Cap c(ICAP_UNITS);
  ASSERT_EQ(Run(MSG_RESET, c).return_code, TWRC_SUCCESS);
  EXPECT_EQ(settings_.units, TWUN_INCHES);
  Cap unknown(0x7777);
  EXPECT_EQ(Run(MSG_GET, unknown).condition_code, TWCC_CAPUNSUPPORTED);
}

TEST_F(Negotiation, ImageLayoutIsTheSaneFrameInTheUnitInForce) {
  TW_IMAGELAYOUT layout{};
  ASSERT_EQ(ImageLayout(options_, defaults_, settings_, MSG_GET, layout).return_code, TWRC_SUCCESS);
  EXPECT_NEAR(FromFix32(layout.Frame.Right), 80 / 25.4, 1.0 / 65536);
  EXPECT_NEAR(FromFix32(layout.Frame.Bottom), 100 / 25.4, 1.0 / 65536);

  // Left, top, right and bottom in inches; times 25.4 they become 25.4, 50.8, 127 and 190.5 mm in
  // the settings.
  layout.Frame = {ToFix32(1), ToFix32(2), ToFix32(5), ToFix32(7.5)};
  ASSERT_EQ(ImageLayout(options_, defaults_, settings_, MSG_SET, layout).return_code, TWRC_SUCCESS);
  EXPECT_NEAR(settings_.frame_mm[0], 25.4, 1e-3);
  EXPECT_NEAR(settings_.frame_mm[1], 50.8, 1e-3);
  EXPECT_NEAR(settings_.frame_mm[2], 127, 1e-3);
  EXPECT_NEAR(settings_.frame_mm[3], 190.5, 1e-3);

  // Beyond the bed: clipped, and said so.
  layout.Frame = {ToFix32(0), ToFix32(0), ToFix32(8.5), ToFix32(11)};
  EXPECT_EQ(ImageLayout(options_, defaults_, settings_, MSG_SET, layout).return_code,
            TWRC_CHECKSTATUS);
  // 8.5 inches are 215.9 mm and 11 inches 279.4 mm, both past the bed's 200.
  EXPECT_NEAR(settings_.frame_mm[2], 200, 1e-9);
  EXPECT_NEAR(settings_.frame_mm[3], 200, 1e-9);

  // No area: refused, nothing changes.
  layout.Frame = {ToFix32(3), ToFix32(1), ToFix32(2), ToFix32(4)};
  // The right edge, 2, lies left of the left edge, 3. The frame from the clipped call before must
  // survive, so the right edge is still 200.
  EXPECT_EQ(ImageLayout(options_, defaults_, settings_, MSG_SET, layout).condition_code,
            TWCC_BADVALUE);
  EXPECT_NEAR(settings_.frame_mm[2], 200, 1e-9);
}

// ---- Status ---------------------------------------------------------------------------------

TEST(SaneStatus, BecomesTheNearestTwainOutcome) {
  struct Case {
    SANE_Status status;
    TW_UINT16 rc, cc;
  };
  // Cancelling is a result of its own and not a failure, so it carries no error condition. The
  // failures differ only in their condition code.
  for (const Case& c : {
           Case{SANE_STATUS_GOOD, TWRC_SUCCESS, TWCC_SUCCESS},
           Case{SANE_STATUS_CANCELLED, TWRC_CANCEL, TWCC_SUCCESS},
           Case{SANE_STATUS_DEVICE_BUSY, TWRC_FAILURE, TWCC_MAXCONNECTIONS},
           Case{SANE_STATUS_INVAL, TWRC_FAILURE, TWCC_BADVALUE},
           Case{SANE_STATUS_JAMMED, TWRC_FAILURE, TWCC_PAPERJAM},
           Case{SANE_STATUS_NO_DOCS, TWRC_FAILURE, TWCC_NOMEDIA},
           Case{SANE_STATUS_COVER_OPEN, TWRC_FAILURE, TWCC_INTERLOCK},
           Case{SANE_STATUS_IO_ERROR, TWRC_FAILURE, TWCC_CHECKDEVICEONLINE},
           Case{SANE_STATUS_NO_MEM, TWRC_FAILURE, TWCC_LOWMEMORY},
           Case{SANE_STATUS_ACCESS_DENIED, TWRC_FAILURE, TWCC_DENIED},
           // Statuses of later SANE versions.
           Case{static_cast<SANE_Status>(12), TWRC_FAILURE, TWCC_CHECKDEVICEONLINE},
           Case{static_cast<SANE_Status>(14), TWRC_FAILURE, TWCC_BUMMER},
       }) {
    const TwainOutcome o = SaneStatusToTwain(c.status);
    EXPECT_EQ(o.return_code, c.rc) << c.status;
    EXPECT_EQ(o.condition_code, c.cc) << c.status;
    // Only an empty feeder ends a batch normally; a jam or an open cover is an error.
    EXPECT_EQ(o.ends_batch, c.status == SANE_STATUS_NO_DOCS) << c.status;
  }
}

// ---- Sources --------------------------------------------------------------------------------

TEST(SaneSource, NamesOfTheBackendsAreMatchedByMeaning) {
  using K = SourceKind;
  // Upper and lower case do not matter, and a mention of duplex outweighs the feeder words beside
  // it. An empty kind means the source is left out: the back side alone, film and cameras are
  // neither glass nor a usable feeder.
  const struct {
    const char* name;
    std::optional<SourceKind> kind;
  } cases[] = {
      {"Flatbed", K::kFlatbed},
      {"FlatBed", K::kFlatbed},
      {"Normal", K::kFlatbed},
      {"Document Table", K::kFlatbed},
      {"ADF", K::kFeeder},
      {"Automatic Document Feeder", K::kFeeder},
      {"ADF Front", K::kFeeder},
      {"Automatic Document Feeder(left aligned)", K::kFeeder},
      {"ADF Duplex", K::kFeederDuplex},
      {"Duplex", K::kFeederDuplex},
      {"Automatic Document Feeder(centrally aligned,Duplex)", K::kFeederDuplex},
      {"ADF Back", std::nullopt},
      {"Transparency Adapter", std::nullopt},
      {"Film", std::nullopt},
      {"Negative Film", std::nullopt},
      {"Camera", std::nullopt},
      {"Padfoot", std::nullopt},  // "adf" inside a word is no feeder
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifySource(c.name), c.kind) << c.name;
}

TEST(SaneSource, TheFeederValueIsTheSimplexOneUnlessBothSidesAreAsked) {
  DeviceOptions o;
  o.sources = {{SourceKind::kFlatbed, "Flatbed"},
               {SourceKind::kFeeder, "ADF Front"},
               {SourceKind::kFeederDuplex, "ADF Duplex"}};
  // With both kinds present, the argument decides: false picks the one-sided value and true the
  // two-sided one.
  EXPECT_EQ(o.FeederSource(false), "ADF Front");
  EXPECT_EQ(o.FeederSource(true), "ADF Duplex");
  // A device whose feeder always scans both sides.
  o.sources = {{SourceKind::kFeederDuplex, "Duplex"}};
  EXPECT_EQ(o.FeederSource(false), "Duplex");
  o.sources = {{SourceKind::kFlatbed, "Flatbed"}};
  // Without a feeder the answer is an empty string; it does not fall back to the flatbed.
  EXPECT_EQ(o.FeederSource(false), "");
  EXPECT_FALSE(o.HasFeeder());
}

}  // namespace
}  // namespace platform::twain::sane_bridge
