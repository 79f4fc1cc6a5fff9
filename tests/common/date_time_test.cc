/*
 * Checks how a local date and time turns into a day number, the text of that number and a display
 * text. Format settings are passed in by hand, so no expected text hangs on the machine's locale.
 * Table rows go through EncodeDateTime and then ScanIdText, once with a decimal dot and once with
 * a comma; the display text and the conversion from a clock time point have tests of their own.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

platform::locale::FormatSettings Settings(const char* sep, const char* date, const char* time) {
  platform::locale::FormatSettings fs;
  fs.decimal_separator = sep;
  fs.short_date_format = date;
  fs.long_time_format = time;
  return fs;
}

TEST(ScanIdTest, DateTimeNumberAndText) {
  const auto dot = Settings(".", "%m/%d/%y", "%H:%M:%S");
  const auto comma = Settings(",", "%d.%m.%Y", "%H:%M:%S");
  struct Case {
    LocalDateTime dt;
    const char* dot_text;
    const char* comma_text;
  } cases[] = {
      {{2025, 9, 1, 12, 0, 0, 0}, "45901.5", "45901,5"},
      {{2025, 9, 1, 0, 0, 0, 0}, "45901", "45901"},
      {{1899, 12, 30, 0, 0, 0, 0}, "0", "0"},
      {{1900, 1, 1, 6, 0, 0, 0}, "2.25", "2,25"},
      // A millisecond: 15 significant digits of the stored double.
      {{2025, 9, 1, 12, 0, 0, 1}, "45901.5000000116", "45901,5000000116"},
      {{2025, 9, 1, 23, 59, 59, 999}, "45901.9999999884", "45901,9999999884"},
  };
  for (const auto& c : cases) {
    // Whole days since 30 December 1899, with the time of day as the fraction: 06:00 on 1 January
    // 1900 is two days and a quarter, so 2.25.
    const double id = EncodeDateTime(c.dt);
    EXPECT_EQ(ScanIdText(id, dot), c.dot_text);
    EXPECT_EQ(ScanIdText(id, comma), c.comma_text);
  }
  EXPECT_EQ(ScanIdText(0, dot), "0");
}

TEST(DateTimeTextTest, ShortDateThenLongTimeExceptAtMidnight) {
  const auto us = Settings(".", "%m/%d/%y", "%r");
  const auto de = Settings(",", "%d.%m.%Y", "%T");
  const LocalDateTime afternoon{2025, 9, 1, 15, 4, 5, 250};
  const LocalDateTime midnight{2025, 9, 1, 0, 0, 0, 0};
  // Prints as 00:00:00 yet keeps its time part, because only a time of exactly zero, milliseconds
  // included, is left out.
  const LocalDateTime just_after{2025, 9, 1, 0, 0, 0, 1};
  EXPECT_EQ(DateTimeText(afternoon, us), "09/01/25 03:04:05 PM");
  EXPECT_EQ(DateTimeText(afternoon, de), "01.09.2025 15:04:05");
  EXPECT_EQ(DateTimeText(midnight, de), "01.09.2025");
  EXPECT_EQ(DateTimeText(just_after, de), "01.09.2025 00:00:00");
}

TEST(DateTimeTextTest, LocalTimeOfATimePoint) {
  const auto now = std::chrono::system_clock::now();
  const LocalDateTime a = ToLocalDateTime(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(a.year, tm.tm_year + 1900);
  EXPECT_EQ(a.hour, tm.tm_hour);
  EXPECT_GE(a.millisecond, 0);
  EXPECT_LT(a.millisecond, 1000);
}

}  // namespace
}  // namespace quillet
