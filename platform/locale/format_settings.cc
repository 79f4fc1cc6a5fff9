/*
 * Reads number, date and codeset conventions out of a locale object and keeps one process-wide
 * copy. FromEnvironment and FromName each make a temporary locale, let Read copy its strings and
 * free it again. Current fills the shared slot once, on first use, and SetCurrentForTesting
 * overwrites that slot.
 */
#include "platform/locale/format_settings.h"

#include <langinfo.h>
#include <locale.h>

#include <memory>
#include <mutex>
#include <optional>

namespace platform::locale {
namespace {

// The strings are copied into fs because the pointers from nl_langinfo_l may die with loc; an
// empty answer leaves the struct's default.
FormatSettings Read(locale_t loc) {
  FormatSettings fs;
  const char* dec = nl_langinfo_l(RADIXCHAR, loc);
  if (dec != nullptr && *dec != '\0') fs.decimal_separator = dec;
  const char* date = nl_langinfo_l(D_FMT, loc);
  if (date != nullptr && *date != '\0') fs.short_date_format = date;
  const char* time = nl_langinfo_l(T_FMT, loc);
  if (time != nullptr && *time != '\0') fs.long_time_format = time;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  if (codeset != nullptr && *codeset != '\0') fs.code_page = codeset;
  // The C locale calls its codeset ANSI_X3.4-1968; iconv knows it as ASCII.
  if (fs.code_page == "ANSI_X3.4-1968") fs.code_page = "ASCII";
  return fs;
}

struct LocaleDeleter {
  void operator()(void* loc) const { freelocale(static_cast<locale_t>(loc)); }
};

std::optional<FormatSettings>& Slot() {
  static std::optional<FormatSettings> slot;
  return slot;
}

std::once_flag& Once() {
  static std::once_flag once;
  return once;
}

}  // namespace

FormatSettings FromEnvironment() {
  std::unique_ptr<void, LocaleDeleter> loc(newlocale(LC_ALL_MASK, "", nullptr));
  if (!loc) {
    // An unknown locale in the environment falls back to the C locale, as setlocale would.
    loc.reset(newlocale(LC_ALL_MASK, "C", nullptr));
  }
  return loc ? Read(static_cast<locale_t>(loc.get())) : FormatSettings{};
}

bool FromName(const std::string& name, FormatSettings& out) {
  std::unique_ptr<void, LocaleDeleter> loc(newlocale(LC_ALL_MASK, name.c_str(), nullptr));
  if (!loc) return false;
  out = Read(static_cast<locale_t>(loc.get()));
  return true;
}

const FormatSettings& Current() {
  std::call_once(Once(), [] {
    if (!Slot()) Slot() = FromEnvironment();
  });
  return *Slot();
}

void SetCurrentForTesting(const FormatSettings& settings) {
  // Spends the flag, so a later Current goes straight to the slot. The assignment to a filled slot
  // happens in place, so references Current gave out earlier show the new settings.
  std::call_once(Once(), [] {});
  Slot() = settings;
}

}  // namespace platform::locale
