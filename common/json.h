#pragma once

#include <string>
#include <string_view>

namespace quillet {

// A UTF-8 text as the inside of a JSON string: '"', '\' and control characters escaped, every
// character above U+007F as \uXXXX (a surrogate pair above U+FFFF), so the result is pure ASCII.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonEscape(std::string_view utf8);

}  // namespace quillet
