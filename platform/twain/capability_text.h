// Capability items as text, as the programs read them: integers in decimal, TW_BOOL as 0 or 1,
// TW_FIX32 with the locale's decimal separator (a zero fraction as whole part, separator, "0";
// any other value as the shortest fixed-point text that parses back to exactly that value).
#pragma once

#include <cstddef>
#include <string>

#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "platform/twain/twain.h"

namespace platform::twain {

std::string Fix32Text(TW_FIX32 value, const platform::locale::FormatSettings& fs);

// The text of one item of `item_type` whose bytes start at `item`.
std::string ItemText(TW_UINT16 item_type, const void* item,
                     const platform::locale::FormatSettings& fs);

// Decodes a container block of `container` type into `out`; false for an unknown container or
// item type.
bool DecodeContainer(TW_UINT16 container, const void* block,
                     const platform::locale::FormatSettings& fs, CapabilityValue& out);

}  // namespace platform::twain
