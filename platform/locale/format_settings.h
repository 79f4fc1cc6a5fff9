// The format settings of a locale: what the programs need of it to turn numbers and dates into
// text and back, and the code page of files written as "ANSI" text.
#pragma once

#include <string>

namespace platform::locale {

struct FormatSettings {
  std::string decimal_separator = ".";
  // strftime formats of the locale's short date and long time.
  std::string short_date_format = "%m/%d/%y";
  std::string long_time_format = "%H:%M:%S";
  // The code page of "ANSI" text: the locale's codeset as iconv names it.
  std::string code_page = "UTF-8";
};

// The settings of the locale the process environment names (LANG, LC_ALL, LC_NUMERIC,
// LC_TIME, LC_CTYPE), read without changing the process's C locale.
FormatSettings FromEnvironment();

// The settings of a named locale ("de_DE.UTF-8"); false when the locale is not installed.
bool FromName(const std::string& name, FormatSettings& out);

// The process-wide settings, taken from the environment on first use. Thread-safe to read.
const FormatSettings& Current();

// Replaces the process-wide settings; only for tests, before other threads use them.
void SetCurrentForTesting(const FormatSettings& settings);

}  // namespace platform::locale
