/*
 * Turns a system clock time into local calendar fields, and such fields into a day number or
 * locale text. The day number, weekday and day of year all rest on one count of days from
 * 1970-01-01, which is negative for earlier dates.
 */
#include "common/date_time.h"

#include <ctime>

#include "common/locale_numbers.h"

namespace quillet {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  // January and February count as months 11 and 12 of the year before, so a leap day ends its
  // year. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kDaysFrom1899To1970 = 25569;

}  // namespace

LocalDateTime ToLocalDateTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  long long secs = ms / 1000;
  long long rem = ms % 1000;
  // Division rounds toward zero, so a time before 1970 needs its second moved down: -1 ms becomes
  // second -1 with 999 ms.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalDateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  // A leap second is folded into 59, which keeps the field within 0 to 59.
  dt.second = tm.tm_sec == 60 ? 59 : tm.tm_sec;
  dt.millisecond = static_cast<int>(rem);
  return dt;
}

LocalDateTime NowLocal() { return ToLocalDateTime(std::chrono::system_clock::now()); }

double EncodeDateTime(const LocalDateTime& dt) {
  const double days =
      static_cast<double>(DaysFromCivil(dt.year, dt.month, dt.day) + kDaysFrom1899To1970);
  const double time =
      static_cast<double>(((dt.hour * 60 + dt.minute) * 60 + dt.second) * 1000 + dt.millisecond) /
      86400000.0;
  return days + time;
}

std::string DateTimeText(const LocalDateTime& dt, const platform::locale::FormatSettings& fs) {
  std::tm tm{};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  tm.tm_isdst = -1;
  // Weekday and day of year for formats that name them.
  const long long days = DaysFromCivil(dt.year, dt.month, dt.day);
  // The remainder lies between -6 and 6, and adding 11 makes it positive: day 0 gives 4, day -1
  // gives 3.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(dt.year, 1, 1));
  char buf[128];
  std::string out;
  // A result of 0 leaves the buffer's contents unspecified, so the text is taken only above that.
  if (std::strftime(buf, sizeof buf, fs.short_date_format.c_str(), &tm) > 0) out = buf;
  const bool midnight = dt.hour == 0 && dt.minute == 0 && dt.second == 0 && dt.millisecond == 0;
  if (!midnight) {
    out += ' ';
    if (std::strftime(buf, sizeof buf, fs.long_time_format.c_str(), &tm) > 0) out += buf;
  }
  return out;
}

std::string ScanIdText(double scan_id, const platform::locale::FormatSettings& fs) {
  return FloatToText(scan_id, fs);
}

}  // namespace quillet
