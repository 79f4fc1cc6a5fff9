/*
 * Checks the conversions between numbers and text when the decimal separator is a dot or a comma.
 * Formatting and parsing are first held against tables and then run one after the other to show
 * that a value comes back. Integer text is parsed without any settings. The last test takes its
 * settings from the system's German locale instead of building them, and is skipped where that
 * locale is not found.
 */
#include "common/locale_numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quillet {
namespace {

platform::locale::FormatSettings Dot() { return {}; }
platform::locale::FormatSettings Comma() {
  platform::locale::FormatSettings fs;
  fs.decimal_separator = ",";
  return fs;
}

TEST(FloatToTextTest, GeneralFormWithFifteenDigits) {
  struct Case {
    double value;
    const char* dot;
    const char* comma;
  } cases[] = {
      {0, "0", "0"},
      {45901.5, "45901.5", "45901,5"},
      {45901, "45901", "45901"},
      {8.5, "8.5", "8,5"},
      {11.69, "11.69", "11,69"},
      {-2.25, "-2.25", "-2,25"},
      {0.1 + 0.2, "0.3", "0,3"},  // 15 digits hide the binary tail
      {1.0 / 3.0, "0.333333333333333", "0,333333333333333"},
      {0.0001, "0.0001", "0,0001"},
      {0.00001, "0.00001", "0,00001"},
      {0.000001, "1E-6", "1E-6"},
      {0.0000015, "1.5E-6", "1,5E-6"},
      {123456789012345.0, "123456789012345", "123456789012345"},
      {1e15, "1E15", "1E15"},
      {300, "300", "300"},
      {29.7 / 2.54, "11.6929133858268", "11,6929133858268"},
  };
  // The exponent form begins where plain digits would run too long: 0.00001 is still written out
  // but 0.000001 becomes 1E-6, and 123456789012345 has 15 digits while 1e15 would need 16.
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToText(c.value, Dot()), c.dot) << c.value;
    EXPECT_EQ(FloatToText(c.value, Comma()), c.comma) << c.value;
  }
}

TEST(TextToFloatTest, AcceptsTheLocaleFormOnly) {
  struct Case {
    const char* text;
    bool comma_locale;
    bool ok;
    double value;
  } cases[] = {
      {"8.5", false, true, 8.5}, {"8,5", true, true, 8.5},   {"8,5", false, false, 0},
      {"8.5", true, false, 0},   {" 11 ", false, true, 11},  {"-0.25", false, true, -0.25},
      {"+3", false, true, 3},    {"1E3", false, true, 1000}, {"", false, false, 0},
      {"abc", false, false, 0},  {"1.2.3", false, false, 0}, {".5", false, true, 0.5},
      {"5.", false, true, 5},    {"1e", false, false, 0},    {"1 2", false, false, 0},
      {"-", false, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -1, so a parse that reports success without storing a value is caught.
    double v = -1;
    EXPECT_EQ(TextToFloat(c.text, v, c.comma_locale ? Comma() : Dot()), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_THROW(StrToFloat("x", Dot()), std::invalid_argument);
}

TEST(FloatTextRoundTripTest, ParseGivesTheValueBack) {
  for (double v : {8.5, 11.69, 0.001, 1.0 / 65536.0, 300.25, 29.7, 45901.5}) {
    for (const auto& fs : {Dot(), Comma()}) {
      double back = 0;
      ASSERT_TRUE(TextToFloat(FloatToText(v, fs), back, fs));
      // The text keeps 15 significant digits, which can shift a value by up to 5e-15 of its size.
      // The bound is therefore relative: for 300.25 it is about 3e-12.
      EXPECT_NEAR(back, v, std::abs(v) * 1e-14);
    }
  }
}

TEST(TryStrToIntTest, DecimalAndHexForms) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"300", true, 300},       {" 300", true, 300},
      {"300 ", false, 0},       {"-1", true, -1},
      {"+7", true, 7},          {"", false, 0},
      {"abc", false, 0},        {"$1F", true, 31},
      {"x10", true, 16},        {"0x10", true, 16},
      {"0X1f", true, 31},       {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"-2147483648", true, -2147483647 - 1},
      {"$FFFFFFFF", true, -1},  {"$100000000", false, 0},
      {"1.5", false, 0},        {"  ", false, 0},
      {"$", false, 0},          {"65536", true, 65536},
  };
  // Hex digits fill the 32-bit pattern, so $FFFFFFFF reads as -1 and only $100000000, which needs
  // a 33rd bit, is refused. Decimal text must fit the signed range: 2147483648 is already one too
  // many.
  for (const auto& c : cases) {
    int v = 12345;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The one test under a real decimal-comma locale from the system.
TEST(LocaleTest, GermanLocaleGivesDecimalComma) {
  platform::locale::FormatSettings de;
  if (!platform::locale::FromName("de_DE.UTF-8", de)) {
    GTEST_SKIP() << "de_DE.UTF-8 is not generated on this machine";
  }
  EXPECT_EQ(de.decimal_separator, ",");
  EXPECT_EQ(de.code_page, "UTF-8");
  EXPECT_EQ(FloatToText(45901.5, de), "45901,5");
  double v = 0;
  EXPECT_TRUE(TextToFloat("8,5", v, de));
  EXPECT_EQ(v, 8.5);
}

}  // namespace
}  // namespace quillet
