// How SANE devices are named as TWAIN sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::twain::sane_bridge {

// A TW_STR32 holds 32 characters before its terminator.
inline constexpr std::size_t kMaxIdentityText = 32;

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string TruncateUtf8(std::string_view text, std::size_t max_bytes = kMaxIdentityText);

// "<vendor> <model>" per device, cut to fit a TW_STR32 and made unique in list order: the first
// device keeps the plain name, a later one with the same name gets " (2)", " (3)", ... within the
// same 32 characters. Empty vendor or model leave no stray blank.
std::vector<std::string> UniqueProductNames(
    const std::vector<std::pair<std::string, std::string>>& vendor_model);

}  // namespace platform::twain::sane_bridge
