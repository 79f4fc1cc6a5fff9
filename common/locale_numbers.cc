/*
 * Converts numbers to and from text with the decimal separator of the given format settings.
 * Writing rounds to 15 significant digits and then places the separator by the decimal exponent;
 * reading rewrites the text with a dot, checks its form and leaves the value to strtod. Integers
 * have a parser of their own, which also takes hexadecimal.
 */
#include "common/locale_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace quillet {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits of a 15-significant-digit rounding: "d.ddd…" mantissa and exponent.
void Significant(double value, std::string& digits, int& exponent) {
  char buf[40];
  // The exponent is read from the rounded text because rounding can carry: 9.999999999999999
  // becomes 1.00000000000000e+01. Rounding also turns 0.1 + 0.2 into the single digit 3 with
  // exponent -1.
  std::snprintf(buf, sizeof buf, "%.14e", value);  // d.dddddddddddddde±XX: 15 digits
  std::string s(buf);
  const auto e = s.find('e');
  exponent = std::atoi(s.c_str() + e + 1);
  digits.clear();
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] >= '0' && s[i] <= '9') digits.push_back(s[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

std::string FloatToText(double value, const platform::locale::FormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Negative zero also ends here, so it gets no sign.
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  std::string digits;
  int exponent = 0;
  Significant(value, digits, exponent);
  const int n = static_cast<int>(digits.size());
  // Plain notation covers exponents -5 to 14: 0.00001 is written out, while 0.000001 becomes 1E-6
  // and 1e15 becomes 1E15.
  if (exponent >= 15 || exponent < -5) {
    out += digits.substr(0, 1);
    if (n > 1) out += fs.decimal_separator + digits.substr(1);
    out += 'E';
    if (exponent < 0) out += '-';
    out += std::to_string(std::abs(exponent));
    return out;
  }
  if (exponent < 0) {
    out += '0';
    out += fs.decimal_separator;
    // For 0.05 the exponent is -2, so one zero goes between separator and digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the separator: 1500 has digits "15" and whole 4, so two zeros are added; 12.5
  // has "125" and whole 2, so it is split.
  const int whole = exponent + 1;
  if (n <= whole) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
  } else {
    out += digits.substr(0, whole);
    out += fs.decimal_separator;
    out += digits.substr(whole);
  }
  return out;
}

// `out` is written only on success; a caller's value survives a refused text.
bool TextToFloat(std::string_view text, double& out, const platform::locale::FormatSettings& fs) {
  std::size_t i = 0, end = text.size();
  while (i < end && IsBlank(text[i])) ++i;
  while (end > i && IsBlank(text[end - 1])) --end;
  std::string c;  // the number in the C locale's form, for strtod
  if (i < end && (text[i] == '+' || text[i] == '-')) c.push_back(text[i++]);
  bool any_digit = false, seen_separator = false;
  const std::string& sep = fs.decimal_separator;
  while (i < end) {
    const char ch = text[i];
    if (ch >= '0' && ch <= '9') {
      c.push_back(ch);
      any_digit = true;
      ++i;
    } else if (!seen_separator && !sep.empty() && text.substr(i, sep.size()) == sep) {
      c.push_back('.');
      seen_separator = true;
      i += sep.size();
    } else {
      break;
    }
  }
  // Digits on one side of the separator are enough: ".5" and "5." pass, a lone sign or separator
  // does not.
  if (!any_digit) return false;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    c.push_back('e');
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) c.push_back(text[i++]);
    bool exp_digit = false;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
      c.push_back(text[i++]);
      exp_digit = true;
    }
    if (!exp_digit) return false;
  }
  if (i != end) return false;
  errno = 0;
  char* stop = nullptr;
  // strtod follows the process's LC_NUMERIC, so the dot is understood only while that locale uses
  // one.
  const double v = std::strtod(c.c_str(), &stop);
  // Too large a number, such as 1e999, comes back infinite and is refused.
  if (stop == nullptr || *stop != '\0' || std::isinf(v)) return false;
  out = v;
  return true;
}

double StrToFloat(std::string_view text, const platform::locale::FormatSettings& fs) {
  double v = 0;
  if (!TextToFloat(text, v, fs)) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid floating point value");
  }
  return v;
}

// Blanks are skipped in front only: " 12" is read, "12 " is refused.
bool TryStrToInt(std::string_view text, int& out) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // The sign comes before any base prefix, so "-$10" is -16.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    value = value * base + d;
    // Stopping here keeps the next multiplication far inside 64 bits, however long the text; the
    // exact limits are checked after the loop.
    if (value > 0x100000000LL) return false;
  }
  if (base == 16) {
    // Hexadecimal text is a 32-bit pattern: $FFFFFFFF is -1.
    if (value > 0xFFFFFFFFLL) return false;
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    // Unsigned negation wraps, so "-$1" gives the bits FFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    out = static_cast<std::int32_t>(bits);
    return true;
  }
  if (negative) value = -value;
  // Tested after the sign is applied, so -2147483648 passes while 2147483648 fails.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

}  // namespace quillet
