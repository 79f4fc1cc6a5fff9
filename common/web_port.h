// The WebPort text rule, shared by the service (which binds the port) and the control panel
// (which validates the box and opens the firewall for it): one conversion for both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

// The whole number a WebPort text names: decimal only, leading blanks and one sign accepted,
// nothing else before or after the digits (no hexadecimal prefix). False when the text is no such
// number or does not fit an int.
bool WebPortTextToInt(std::string_view text, int& value);

// The port of a WebPort text as the service binds it: WebPortTextToInt within 1..65535. Port 0
// would let the system pick one that no client knows, so it is no valid port.
bool WebPortFromText(const std::string& text, std::uint16_t& port);

// The panel's port rule: the text with leading and trailing blanks removed is valid when it is a
// number by WebPortTextToInt (anything else counts as -1) from 1 to 65535.
bool IsValidWebPort(std::string_view text);

// The text with leading and trailing blanks (spaces and control characters) removed.
std::string TrimBlanks(std::string_view text);

}  // namespace quillet
