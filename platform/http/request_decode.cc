/*
 * Turns a raw request target into the values a handler reads. The target is split at its first
 * question mark; the path half then has its slashes unified, its scheme and authority dropped, its
 * escapes decoded and its UTF-8 repaired, in that order. The functions share no state.
 */
#include "platform/http/request_decode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/utf8.h"

namespace platform::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// For "scheme://authority/path" the "/path" part ("/" when there is no path); otherwise `path`.
std::string_view StripAbsoluteForm(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size() && IsSchemeChar(path[i], i == 0)) ++i;
  if (i == 0 || path.substr(i, 3) != "://") return path;
  const std::size_t slash = path.find('/', i + 3);
  if (slash == std::string_view::npos) return "/";
  return path.substr(slash);
}

}  // namespace

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  const std::size_t q = target.find('?');
  // npos + 1 wraps to 0, so without the test a target with no query would come back whole.
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string ValidUtf8(std::string_view bytes) {
  // Most texts are ASCII, which is valid as it stands.
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char c) { return static_cast<std::uint8_t>(c) < 0x80; })) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    platform::NextUtf8(bytes, i);  // one byte for anything that is not well-formed
    // A well-formed character beyond ASCII takes at least two bytes, so a one-byte step over 0x80
    // or more marks a malformed one: a lone E9 is replaced, C3 A9 is copied.
    out.append(i - start == 1 && static_cast<std::uint8_t>(bytes[start]) >= 0x80
                   ? kReplacement
                   : bytes.substr(start, i - start));
  }
  return out;
}

std::string DecodeDocument(std::string_view target) {
  std::string slashed(TargetPath(target));
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string_view path = StripAbsoluteForm(slashed);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      // One pass only: "%2541" gives 2 * 16 + 5 = 37, a "%", and the "41" after it is copied, not
      // decoded again.
      decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return ValidUtf8(decoded);
}

}  // namespace platform::http
