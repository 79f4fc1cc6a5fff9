// Numbers as text in the format of the locale the program runs under.
#pragma once

#include <string>
#include <string_view>

#include "platform/locale/format_settings.h"

namespace quillet {

// The general float-to-text form: 15 significant digits, fixed notation where the exponent
// allows it (scientific, "1.5E-7", below 1E-5 and from 1E15 on), trailing zeros of the fraction
// dropped, no separator when the fraction is zero, no digit grouping, the locale's decimal
// separator. 45901.5 gives "45901.5" or "45901,5"; 0 gives "0".
std::string FloatToText(double value,
                        const platform::locale::FormatSettings& fs = platform::locale::Current());

// Text to float with the locale's decimal separator: blanks around the number, a sign, digits
// with at most one separator, an optional exponent ("E" or "e"). False for anything else.
bool TextToFloat(std::string_view text, double& out,
                 const platform::locale::FormatSettings& fs = platform::locale::Current());

// As TextToFloat, but throws std::invalid_argument "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text,
                  const platform::locale::FormatSettings& fs = platform::locale::Current());

// Whole-number text in the forms the programs accept: optional leading blanks, an optional sign,
// then decimal digits, or a hexadecimal number introduced by "$", "X" or "0X" (any case). No
// trailing characters. False when the text is not such a number or lies outside 32 bits.
bool TryStrToInt(std::string_view text, int& out);

}  // namespace quillet
