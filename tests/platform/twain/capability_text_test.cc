/*
 * Checks how TWAIN values become display text, from single fixed-point numbers, integers and
 * booleans up to whole capability containers. Most expected texts are written out by hand; the
 * sweep over fractions instead parses each text back and compares it with the number it came from.
 * The container test builds a handle, decodes it into one CapabilityValue that serves every
 * container in turn, and frees the handle itself.
 */
#include "platform/twain/capability_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/twain/container.h"

namespace platform::twain {
namespace {

platform::locale::FormatSettings Separator(const char* sep) {
  platform::locale::FormatSettings fs;
  fs.decimal_separator = sep;
  return fs;
}

// Parses the way a locale-aware reader does: its separator stands for ".".
double ParseBack(std::string text, const std::string& sep) {
  // Replaces just the first separator, and strtod then reads "." as the decimal point under the
  // "C" locale a program starts in.
  const auto at = text.find(sep);
  if (at != std::string::npos) text.replace(at, sep.size(), ".");
  return std::strtod(text.c_str(), nullptr);
}

struct Fix32Case {
  TW_FIX32 value;
  const char* dot;
  const char* comma;
};

// The value is the whole part plus the fraction over 65536, added even when the whole part is
// negative: {-1, 0x8000} is -1 + 0.5 = -0.5, and {0, 1} is 1/65536.
TEST(Fix32TextTest, WholeNumbersGetOneZeroAndOthersTheShortestExactText) {
  const Fix32Case cases[] = {
      {{300, 0}, "300.0", "300,0"},
      {{0, 0}, "0.0", "0,0"},
      {{-3, 0}, "-3.0", "-3,0"},
      {{8, 0x8000}, "8.5", "8,5"},
      {{11, 0xC000}, "11.75", "11,75"},
      {{-1, 0x8000}, "-0.5", "-0,5"},
      {{0, 1}, "0.0000152587890625", "0,0000152587890625"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fix32Text(c.value, Separator(".")), c.dot);
    EXPECT_EQ(Fix32Text(c.value, Separator(",")), c.comma);
  }
}

TEST(Fix32TextTest, EveryFractionParsesBackExactlyAndKeepsTheWholePartBeforeAComma) {
  // Values that 15 significant digits would not give back.
  for (TW_INT16 whole : {TW_INT16{0}, TW_INT16{75}, TW_INT16{1200}, TW_INT16{32767}}) {
    // The odd step keeps changing the low bits of the fraction, which are the ones that need the
    // most digits.
    for (TW_UINT32 frac = 1; frac < 65536; frac += 997) {
      const TW_FIX32 v{whole, static_cast<TW_UINT16>(frac)};
      const std::string text = Fix32Text(v, Separator(","));
      EXPECT_EQ(ParseBack(text, ","), FromFix32(v)) << text;
      // Holds because these whole parts are not negative; -0.5 is stored with a whole part of -1
      // but starts with "-0".
      EXPECT_EQ(text.substr(0, text.find(',')), std::to_string(whole)) << text;
    }
  }
}

TEST(ItemTextTest, IntegersAndBooleans) {
  const TW_UINT16 u16 = 65535;
  const TW_INT16 i16 = -2;
  const TW_UINT32 u32 = 4000000000u;
  // Any nonzero value has to read as "1".
  const TW_BOOL yes = 7, no = 0;
  const auto fs = Separator(".");
  EXPECT_EQ(ItemText(TWTY_UINT16, &u16, fs), "65535");
  EXPECT_EQ(ItemText(TWTY_INT16, &i16, fs), "-2");
  EXPECT_EQ(ItemText(TWTY_UINT32, &u32, fs), "4000000000");
  EXPECT_EQ(ItemText(TWTY_BOOL, &yes, fs), "1");
  EXPECT_EQ(ItemText(TWTY_BOOL, &no, fs), "0");
}

TEST(DecodeContainerTest, ReadsEachContainer) {
  const auto fs = Separator(",");
  CapabilityValue v;

  TW_HANDLE one = MakeOneValue(TWTY_FIX32, ToFix32(8.5));
  ASSERT_TRUE(DecodeContainer(TWON_ONEVALUE, one, fs, v));
  EXPECT_EQ(v.container, TWON_ONEVALUE);
  EXPECT_EQ(v.item_type, TWTY_FIX32);
  EXPECT_EQ(v.items, std::vector<std::string>{"8,5"});
  EXPECT_EQ(v.fix32_value, 8.5);
  std::free(one);

  TW_HANDLE e = MakeEnumeration(
      TWTY_FIX32, {PackItem(ToFix32(150)), PackItem(ToFix32(300)), PackItem(ToFix32(600))}, 1, 2);
  ASSERT_TRUE(DecodeContainer(TWON_ENUMERATION, e, fs, v));
  EXPECT_EQ(v.items, (std::vector<std::string>{"150,0", "300,0", "600,0"}));
  EXPECT_EQ(v.current_index, 1u);
  EXPECT_EQ(v.default_index, 2u);
  std::free(e);

  TW_HANDLE a = MakeArray(TWTY_UINT16, {PackItem<TW_UINT16>(2), PackItem<TW_UINT16>(4)});
  ASSERT_TRUE(DecodeContainer(TWON_ARRAY, a, fs, v));
  EXPECT_EQ(v.items, (std::vector<std::string>{"2", "4"}));
  std::free(a);

  TW_HANDLE r = MakeRange(TWTY_FIX32, PackItem(ToFix32(50)), PackItem(ToFix32(1200)),
                          PackItem(ToFix32(0.5)), PackItem(ToFix32(300)), PackItem(ToFix32(75)));
  ASSERT_TRUE(DecodeContainer(TWON_RANGE, r, fs, v));
  // v still held "2" and "4" from the array, so decoding has to empty the items.
  EXPECT_TRUE(v.items.empty());
  EXPECT_EQ(v.min, "50,0");
  EXPECT_EQ(v.max, "1200,0");
  EXPECT_EQ(v.step, "0,5");
  EXPECT_EQ(v.default_value, "300,0");
  EXPECT_EQ(v.current, "75,0");

  EXPECT_FALSE(DecodeContainer(99, r, fs, v));
  std::free(r);
}

}  // namespace
}  // namespace platform::twain
