/*
 * Checks that GetField returns the n-th piece of a text split at a delimiter, counted from 1, and
 * an empty text when n is zero, negative or past the last field.
 */
#include "common/get_field.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct FieldCase {
  const char* text;
  char delimiter;
  int n;
  const char* expected;
};

TEST(GetFieldTest, TakesFieldsOffTheFront) {
  const FieldCase cases[] = {
      {"STARTSCAN;300;0|0|8.5|11;COLOR", ';', 1, "STARTSCAN"},
      {"STARTSCAN;300;0|0|8.5|11;COLOR", ';', 2, "300"},
      {"STARTSCAN;300;0|0|8.5|11;COLOR", ';', 3, "0|0|8.5|11"},
      {"STARTSCAN;300;0|0|8.5|11;COLOR", ';', 4, "COLOR"},
      {"STARTSCAN;300;0|0|8.5|11;COLOR", ';', 5, ""},  // past the last field
      {"a;b;c", ';', 0, ""},
      {"a;b;c", ';', -1, ""},
      {"a;b;c", ';', -32768, ""},
      {"a;;c", ';', 2, ""},  // two delimiters in a row
      {"a;;c", ';', 3, "c"},
      {"no delimiter", ';', 1, "no delimiter"},
      {"no delimiter", ';', 2, ""},
      {"", ';', 1, ""},
      {" a ; b ", ';', 2, " b "},  // nothing is trimmed
      {"a;", ';', 2, ""},
      {";a", ';', 1, ""},
      {"150.0,x", ',', 1, "150.0"},
      {"1|2|5|8", '|', 4, "8"},
      {"x", ';', 32767, ""},
  };
  for (const auto& c : cases) {
    // The table holds n as int, so it is narrowed here. The rows reach from -32768 to 32767, the
    // ends of the 16-bit range, so the cast changes no value.
    EXPECT_EQ(GetField(c.text, c.delimiter, static_cast<std::int16_t>(c.n)), c.expected)
        << '"' << c.text << "\" field " << c.n;
  }
}

}  // namespace
}  // namespace quillet
