// The settings key: HKLM\SOFTWARE\Veltrand\QuilletServer in the 64-bit view, three REG_SZ values.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace quillet {

// The access every open of the settings key asks for: all rights, in the 64-bit view.
inline constexpr platform::DWORD kSettingsAccess =
    platform::registry::KEY_ALL_ACCESS | platform::registry::KEY_WOW64_64KEY;

// Reads one value: opens the key (creating it when `create_key`), reads, closes. A key that
// cannot be opened, a missing value or empty data give "". REG_SZ and REG_EXPAND_SZ give their
// text up to the first zero unit, unexpanded. Any other type throws std::runtime_error
// "Invalid data type for '<name>'".
std::string ReadSetting(std::string_view name, bool create_key = false);

// Writes one value as REG_SZ, creating the key when missing. A key that cannot be opened or
// created writes nothing and reports nothing; a failed write throws std::runtime_error
// "Failed to set data for '<name>'".
void SaveSetting(std::string_view name, std::string_view value);

}  // namespace quillet
