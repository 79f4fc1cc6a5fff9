/*
 * Turns registry hives into text in the .reg format and back, checking strictly on the way in.
 * SerializeHive writes the header, a mark, the keys with their values and an end line, leaving the
 * form of the data to FormatValueData. ParseHive goes the other way: LogicalLines joins continued
 * lines, KeyLinePath and ValueLine take them apart, and ParseData rebuilds the value. The two
 * directions must agree, so a new form in one needs its match in the other. What the parser
 * rejects goes through Corrupt, which throws with the file name and line.
 */
#include "platform/registry/reg_text.h"

#include <cstdio>

#include "platform/ascii.h"

namespace platform::registry {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Comment lines that make a hive written here tell whether it is whole: the first follows the
// header, the second is the last line. A hive cut short anywhere lacks the second, even when it
// was cut between two lines and what is left still parses.
constexpr std::string_view kWholeMark = "; Quillet hive: whole when it ends with \"; end\"";
constexpr std::string_view kEndMark = "; end";

// Does not return, so a function with a result may end in it and later lines may rely on what it
// ruled out.
[[noreturn]] void Corrupt(const std::string& file, int line, const std::string& why) {
  throw SystemError(ERROR_REGISTRY_CORRUPT, "The registry hive " + file + " is corrupt at line " +
                                                std::to_string(line) + ": " + why);
}

// A REG_SZ / REG_EXPAND_SZ that survives the quoted form: whole UTF-16 units, exactly one
// terminating zero, no other zero, no line breaks.
bool QuotableString(const Value& v) {
  // Only REG_SZ may be quoted, since ParseData gives quoted text that type; an expandable string
  // is written as hex with its type number instead.
  if (v.type != REG_SZ) return false;
  const auto& d = v.data;
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  if (d[d.size() - 2] != 0 || d[d.size() - 1] != 0) return false;
  // Stops short of the last unit, which is the terminating zero already checked. A line break
  // inside would split the hive's line in two, as Quote does not escape it.
  for (std::size_t i = 0; i + 2 < d.size(); i += 2) {
    const unsigned unit = d[i] | (d[i + 1] << 8);
    if (unit == 0 || unit == '\r' || unit == '\n') return false;
  }
  // Must round-trip through UTF-8 (no lone surrogates).
  return MakeString(StringData(d)).data == d;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string HexBytes(const std::vector<std::uint8_t>& d) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < d.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    if (i) out.push_back(',');
    out += buf;
  }
  return out;
}

// Reads a quoted string starting at s[i] == '"'; advances past the closing quote.
bool ReadQuoted(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) return false;
      // Any character after a backslash stands for itself, so \n reads as the letter n and not as
      // a line break.
      out.push_back(s[i++]);
    } else if (c == '"') {
      return true;
    } else {
      out.push_back(c);
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = platform::AsciiToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes pairs of hex digits split by commas, with blanks allowed around them: 0a, ff gives 10 and
// 255. An empty list is fine and gives no bytes, and a comma at the end passes.
bool ParseHexList(std::string_view s, std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    if (i + 1 >= s.size()) return false;
    const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

bool ParseData(std::string_view s, Value& v) {
  if (!s.empty() && s[0] == '"') {
    std::size_t i = 0;
    std::string text;
    if (!ReadQuoted(s, i, text) || i != s.size()) return false;
    v = MakeString(text, REG_SZ);
    return true;
  }
  if (s.substr(0, 6) == "dword:") {
    const auto digits = s.substr(6);
    // Eight digits fill 32 bits exactly, so x cannot overflow; 1f gives 1 * 16 + 15 = 31.
    if (digits.empty() || digits.size() > 8) return false;
    std::uint32_t x = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      x = x * 16 + static_cast<std::uint32_t>(d);
    }
    v = MakeDword(x);
    return true;
  }
  if (s.substr(0, 4) == "hex:") {
    v.type = REG_BINARY;
    return ParseHexList(s.substr(4), v.data);
  }
  if (s.substr(0, 4) == "hex(") {
    const auto close = s.find("):");
    // In hex(7):00,00 the close is found at 5 and the type is the text from 4, here 7. A close at
    // 4 means the parentheses are empty.
    if (close == std::string_view::npos || close == 4) return false;
    std::uint32_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      type = type * 16 + static_cast<std::uint32_t>(d);
    }
    v.type = type;
    return ParseHexList(s.substr(close + 2), v.data);
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The text's lines with their numbers, each line that ends in "\" (hex data continued) joined
// with the next; trimmed.
std::vector<std::pair<int, std::string>> LogicalLines(std::string_view text) {
  std::vector<std::pair<int, std::string>> lines;
  int number = 0;
  std::size_t pos = 0;
  std::string pending;
  int pending_line = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    ++number;
    pos = nl + 1;
    std::string_view line = Trim(raw);
    // A joined line keeps the number of its first physical line, so an error points to where the
    // entry starts.
    if (pending.empty()) pending_line = number;
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      if (nl == text.size()) break;
      continue;
    }
    pending += line;
    lines.emplace_back(pending_line, pending);
    pending.clear();
    if (nl == text.size()) break;
  }
  if (!pending.empty()) lines.emplace_back(pending_line, pending);
  return lines;
}

// The path below HKEY_LOCAL_MACHINE that a "[HKEY_LOCAL_MACHINE\...]" line names.
std::string KeyLinePath(const std::string& line, const std::string& file, int number) {
  // The caller has seen the opening bracket. A line of that bracket alone fails here, which keeps
  // size() - 2 below from wrapping round.
  if (line.back() != ']') Corrupt(file, number, "a key line must end with ']'");
  std::string name = line.substr(1, line.size() - 2);
  if (!name.empty() && name[0] == '-') {
    Corrupt(file, number, "key deletion lines are not allowed in a hive");
  }
  std::string_view rest = name;
  const std::string_view root[] = {kLocalMachine, "HKLM"};
  for (auto r : root) {
    if (rest.size() >= r.size() && EqualsNoCase(rest.substr(0, r.size()), r) &&
        (rest.size() == r.size() || rest[r.size()] == '\\')) {
      // Drops the root and its backslash, 5 characters of HKLM\Software; min covers a root that
      // stands alone, which gives the empty path.
      rest.remove_prefix(std::min(rest.size(), r.size() + 1));
      return std::string(rest);
    }
  }
  Corrupt(file, number, "the key is not below HKEY_LOCAL_MACHINE");
}

// The name and the value of a "name"=data line ("@" names the default value).
std::pair<std::string, Value> ValueLine(const std::string& line, const std::string& file,
                                        int number) {
  std::string name;
  std::size_t i = 0;
  // Reads line[0] unchecked, as ParseHive skips empty lines. The @ leaves name empty, which stands
  // for the default value.
  if (line[0] == '@') {
    i = 1;
  } else if (!ReadQuoted(line, i, name)) {
    Corrupt(file, number, "a value name must be quoted");
  }
  if (i >= line.size() || line[i] != '=') {
    Corrupt(file, number, "'=' expected after the value name");
  }
  Value v;
  if (!ParseData(std::string_view(line).substr(i + 1), v)) {
    Corrupt(file, number, "the value data does not parse");
  }
  return {std::move(name), std::move(v)};
}

}  // namespace

bool HasControlCharacter(std::string_view name) {
  // unsigned matters: as a signed char, the bytes of UTF-8 text above 0x7F would be negative and
  // count as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoreAsciiCase(a, b);
}

// The pointer leads into keys, so it must not be kept across adding or removing keys. An empty
// path finds the root key.
HiveKey* Hive::Find(std::string_view path) {
  for (auto& k : keys) {
    if (EqualsNoCase(k.path, path)) return &k;
  }
  return nullptr;
}

const HiveKey* Hive::Find(std::string_view path) const {
  return const_cast<Hive*>(this)->Find(path);
}

// Picks the quoted or dword form only when it holds the data exactly, and raw bytes in hex
// otherwise: a REG_DWORD of three bytes becomes hex(4): and those three.
std::string FormatValueData(const Value& v) {
  if (QuotableString(v)) return Quote(StringData(v.data));
  if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    const unsigned x =
        v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", x);
    return buf;
  }
  if (v.type == REG_BINARY) return "hex:" + HexBytes(v.data);
  char buf[24];
  std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
  return buf + HexBytes(v.data);
}

std::string SerializeHive(const Hive& hive) {
  std::string out(kHeader);
  out += "\n";
  out += kWholeMark;
  out += "\n";
  for (const auto& k : hive.keys) {
    out += "\n[";
    out += kLocalMachine;
    if (!k.path.empty()) out += "\\" + k.path;
    out += "]\n";
    // Names are written unchecked and a control character in one would make ParseHive reject the
    // hive, so they must be kept out beforehand.
    for (const auto& [name, value] : k.values) {
      out += name.empty() ? std::string("@") : Quote(name);
      out += "=";
      out += FormatValueData(value);
      out += "\n";
    }
  }
  out += "\n";
  out += kEndMark;
  out += "\n";
  return out;
}

Hive ParseHive(std::string_view text, const std::string& file) {
  Hive hive;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<std::pair<int, std::string>> lines = LogicalLines(text);
  // An existing hive file that is empty was cut short (a fresh machine has no file at all).
  if (Trim(text).empty()) Corrupt(file, 1, "the file is empty");
  bool header_seen = false;
  bool marked = false;  // written here: must end with kEndMark
  bool ended = false;   // kEndMark was seen
  int last_number = 1;
  HiveKey* current = nullptr;
  for (const auto& [number, line] : lines) {
    if (line.empty()) continue;
    if (ended) Corrupt(file, number, "text after the hive's last line");
    last_number = number;
    if (line[0] == ';') {
      if (marked && line == kEndMark) ended = true;
      // The mark counts only between the header and the first key; elsewhere the same text is a
      // plain comment. Without it the end line is not demanded.
      if (header_seen && !marked && hive.keys.empty() && line == kWholeMark) marked = true;
      continue;
    }
    if (!header_seen) {
      if (line != kHeader)
        Corrupt(file, number, "missing the header line \"" + std::string(kHeader) + "\"");
      header_seen = true;
      continue;
    }
    if (line[0] == '[') {
      std::string path = KeyLinePath(line, file, number);
      if (HasControlCharacter(path))
        Corrupt(file, number, "the key name holds a control character");
      if (hive.Find(path) != nullptr) Corrupt(file, number, "the key appears twice");
      hive.keys.push_back(HiveKey{std::move(path), {}});
      // Taken anew after each push_back, which may move the keys and leave an older pointer
      // dangling.
      current = &hive.keys.back();
      continue;
    }
    if (current == nullptr) Corrupt(file, number, "a value line before any key");
    auto [name, value] = ValueLine(line, file, number);
    if (HasControlCharacter(name)) {
      Corrupt(file, number, "the value name holds a control character");
    }
    for (const auto& existing : current->values) {
      if (EqualsNoCase(existing.first, name)) Corrupt(file, number, "the value appears twice");
    }
    current->values.emplace_back(std::move(name), std::move(value));
  }
  if (!header_seen) Corrupt(file, last_number, "missing the header line");
  if (marked && !ended) {
    Corrupt(file, last_number,
            "the file ends before its last line \"" + std::string(kEndMark) + "\" (cut short)");
  }
  // A hive of an earlier version has no marks; every one it wrote holds the root key at least.
  if (!marked && hive.keys.empty()) Corrupt(file, last_number, "the file holds no key (cut short)");
  // Callers can count on a root key: a hive whose file does not list it gets an empty one in
  // front.
  if (hive.Find("") == nullptr) hive.keys.insert(hive.keys.begin(), HiveKey{"", {}});
  return hive;
}

}  // namespace platform::registry
