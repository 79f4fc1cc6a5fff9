/*
 * Checks the characters of a port text first, then leaves conversion and overflow to TryStrToInt;
 * both port rules build on this and add the range.
 */
#include "common/web_port.h"

#include "common/locale_numbers.h"

namespace quillet {

bool WebPortTextToInt(std::string_view text, int& value) {
  // Decimal only: past the blanks and the sign, nothing but digits.
  std::size_t i = text.find_first_not_of(" \t");
  if (i != std::string_view::npos && (text[i] == '+' || text[i] == '-')) ++i;
  // Blank text ends at npos, a lone sign at the size. "$1F91" stops here, though TryStrToInt would
  // read it as 8081.
  if (i == std::string_view::npos || i >= text.size() ||
      text.find_first_not_of("0123456789", i) != std::string_view::npos) {
    return false;
  }
  return TryStrToInt(text, value);
}

bool WebPortFromText(const std::string& text, std::uint16_t& port) {
  int value = 0;
  // The range is checked before the cast, which would turn 65537 into 1.
  if (!WebPortTextToInt(text, value) || value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsValidWebPort(std::string_view text) {
  int value = -1;
  const std::string trimmed = TrimBlanks(text);
  if (trimmed.empty() || !WebPortTextToInt(trimmed, value)) value = -1;
  return value >= 1 && value <= 65535;
}

std::string TrimBlanks(std::string_view text) {
  // Without the unsigned casts, bytes above 127 could compare as negative and be trimmed.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace quillet
