/*
 * Builds source names of at most 32 bytes from vendor and model pairs, each different from those
 * before it. Lengths count bytes, not characters.
 */
#include "platform/twain/sane_bridge/sane_bridge_names.h"

#include <algorithm>
#include <set>

namespace platform::twain::sane_bridge {

std::string TruncateUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte dropped. If a two-byte character fills bytes 31 and 32, `end`
  // moves from 32 to 31 and the whole character goes.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so that the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::vector<std::string> UniqueProductNames(
    const std::vector<std::pair<std::string, std::string>>& vendor_model) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& [vendor, model] : vendor_model) {
    std::string base = vendor;
    if (!base.empty() && !model.empty()) base += ' ';
    base += model;
    if (base.empty()) base = "SANE device";
    std::string name = TruncateUtf8(base);
    for (int n = 2; taken.count(name) != 0; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      // The base is cut afresh to make room: " (2)" takes 4 bytes and leaves 28.
      name = TruncateUtf8(base, kMaxIdentityText - suffix.size()) + suffix;
    }
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

}  // namespace platform::twain::sane_bridge
