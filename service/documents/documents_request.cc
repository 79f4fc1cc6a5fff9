/*
 * Turns request text into checked values, and text into JSON literals and file names. No state is
 * kept. A missing parameter comes back as an empty string and a bad page list as nullopt, so
 * callers must test for both. Only QueryValue undoes percent-encoding, so the page list and the
 * file name must be decoded before they are parsed here.
 */
#include "service/documents/documents_request.h"

#include <algorithm>
#include <cstdio>

namespace quillet::documents {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters and pass
  // through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // The name is compared undecoded and the first match wins; a name without "=" gives the same
    // empty string as an absent one.
    if (pair.substr(0, eq) == name) {
      const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        auto hex = [](char c) {
          return c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
        };
        // A "%" without two hex digits after it is kept as text: "%41" gives "A", "%4" stays "%4".
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() + 0 && hex(raw[i + 1]) >= 0 &&
                   hex(raw[i + 2]) >= 0) {
          out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::optional<std::vector<std::pair<int, int>>> ParsePageList(const std::string& text) {
  std::vector<std::pair<int, int>> pages;
  std::size_t start = 0;
  if (text.empty()) return std::nullopt;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    int page = 0, turn = 0;
    char extra = 0;
    const int got = std::sscanf(item.c_str(), "%d:%d%c", &page, &turn, &extra);
    // The third conversion catches leftovers: "3:90:1" reads three items and fails. A trailing
    // comma leaves an empty item, which fails the whole list.
    if (item.empty() || item.size() > 12 || page < 1 || page > 100000 || !(got == 1 || got == 2) ||
        item.find_first_not_of("0123456789:") != std::string::npos ||
        (turn != 0 && turn != 90 && turn != 180 && turn != 270)) {
      return std::nullopt;
    }
    pages.emplace_back(page, turn);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pages.size() > 1000) return std::nullopt;
  return pages;
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F ||
        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    out += static_cast<char>(c);
  }
  // Never cut a character in half.
  if (out.size() > 100) {
    // If a two-byte character fills bytes 99 and 100, byte 100 is a continuation byte, so the cut
    // moves back to 99 and drops it whole.
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(0, 1);
  // Dropped first, so that "scan.pdf" does not become "scan.pdf.pdf".
  if (out.ends_with(".pdf") || out.ends_with(".PDF")) out.resize(out.size() - 4);
  return (out.empty() ? std::string("scan") : out) + ".pdf";
}

}  // namespace quillet::documents
