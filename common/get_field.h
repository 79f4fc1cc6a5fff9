#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

// Field n (from 1) of `text` split at `delimiter`: takes fields off the front n times. A field past
// the last is empty, the last field runs to the end, nothing is trimmed, n <= 0 gives "".
std::string GetField(std::string_view text, char delimiter, std::int16_t n);

}  // namespace quillet
