// Local date-time values: days since 30 December 1899 with the time of day as the fraction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/locale/format_settings.h"

namespace quillet {

struct LocalDateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalDateTime ToLocalDateTime(std::chrono::system_clock::time_point tp);
LocalDateTime NowLocal();

// Days since 30 December 1899 plus (time of day in ms) / 86 400 000.
double EncodeDateTime(const LocalDateTime& dt);

// The locale's general date-time text: the short date, then, unless the time is exactly
// 00:00:00.000, one blank and the long time.
std::string DateTimeText(const LocalDateTime& dt,
                         const platform::locale::FormatSettings& fs = platform::locale::Current());

// The scan id text: the general float-to-text form of a date-time value.
std::string ScanIdText(double scan_id,
                       const platform::locale::FormatSettings& fs = platform::locale::Current());

}  // namespace quillet
