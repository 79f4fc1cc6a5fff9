// The hive in memory and its .reg text form ("Windows Registry Editor Version 5.00", UTF-8).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace platform::registry {

struct HiveKey {
  std::string path;  // below HKEY_LOCAL_MACHINE, "" for the root itself, segments joined by "\"
  std::vector<std::pair<std::string, Value>> values;
};

// Keys in file order; parents always precede their subkeys once the hive has been through
// Create. Lookups compare without regard to ASCII case.
struct Hive {
  std::vector<HiveKey> keys;

  HiveKey* Find(std::string_view path);
  const HiveKey* Find(std::string_view path) const;
};

bool EqualsNoCase(std::string_view a, std::string_view b);

// Whether a name holds a NUL or another control character (U+0000 to U+001F, U+007F): such key
// and value names are refused on every read and write, and a hive holding one does not parse.
bool HasControlCharacter(std::string_view name);

// Parses a hive file's text; throws SystemError(ERROR_REGISTRY_CORRUPT) naming `file_name` and
// the line when it does not parse.
Hive ParseHive(std::string_view text, const std::string& file_name);
std::string SerializeHive(const Hive& hive);

// The data of one value in .reg notation, the part after "=": "text", dword:0000001f, hex(2):...
std::string FormatValueData(const Value& value);

}  // namespace platform::registry
