#include "common/json.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(JsonEscapeTest, EscapesToPureAscii) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Office", "Office"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\scans", "C:\\\\scans"},
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {"\x01\x1f\x7f", "\\u0001\\u001F\\u007F"},
      {"B\xC3\xBCro", "B\\u00FCro"},              // ü
      {"\xE2\x82\xAC", "\\u20AC"},                // €
      {"\xF0\x9F\x93\xA0", "\\uD83D\\uDCE0"},     // U+1F4E0, a surrogate pair
      {"\xFF", "\\uFFFD"},                        // not UTF-8
      {"\xC3", "\\uFFFD"},                        // cut short
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},  // an encoded surrogate is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillet
