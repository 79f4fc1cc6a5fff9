/*
 * Takes delimited fields off the front of a view, copying only the last one taken.
 */
#include "common/get_field.h"

namespace quillet {

std::string GetField(std::string_view text, char delimiter, std::int16_t n) {
  std::string_view field;
  for (std::int16_t i = 0; i < n; ++i) {
    const auto pos = text.find(delimiter);
    if (pos == std::string_view::npos) {
      field = text;
      // Later rounds then yield empty fields: field 3 of "a,b" is "".
      text = {};
    } else {
      field = text.substr(0, pos);
      text = text.substr(pos + 1);
    }
  }
  return n <= 0 ? std::string() : std::string(field);
}

}  // namespace quillet
