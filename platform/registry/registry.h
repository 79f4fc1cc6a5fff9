// HKEY_LOCAL_MACHINE, kept under $QUILLET_ROOT/registry as a hive file in the .reg text format.
//
// Every operation reads the hive afresh under a shared lock; every change rewrites it atomically
// (temporary file, fsync, rename) under an exclusive lock held across processes, so a reader never
// sees half a hive and a writer killed at any moment leaves the old or the new one.
//
// Key and value names compare without regard to ASCII case, as on Windows; the case in which a
// key or value was first created is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/access_rights.h"
#include "platform/win_error.h"

namespace platform::registry {

// Access rights.
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr DWORD KEY_NOTIFY = 0x0010;
inline constexpr DWORD KEY_CREATE_LINK = 0x0020;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x0200;
inline constexpr DWORD DELETE_ACCESS = DELETE;
inline constexpr DWORD KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr DWORD KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr DWORD KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;
// The numbers programs and files carry.
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// Value types.
enum ValueType : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// A value as the registry stores it: its type and its raw data (strings as UTF-16LE code units,
// REG_DWORD as four little-endian bytes).
struct Value {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
  bool operator==(const Value&) const = default;
};

// REG_SZ / REG_EXPAND_SZ data for a UTF-8 text: its UTF-16LE units and one terminating zero unit,
// (length + 1) × 2 bytes.
Value MakeString(std::string_view utf8, DWORD type = REG_SZ);
Value MakeDword(std::uint32_t v);
Value MakeMultiString(const std::vector<std::string>& items);
// The text of string data up to its first zero unit, as UTF-8.
std::string StringData(const std::vector<std::uint8_t>& data);
std::vector<std::string> MultiStringData(const std::vector<std::uint8_t>& data);

// Names of the one root this machine has.
inline constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

// Where the hive lives; by default $QUILLET_ROOT/registry.
std::filesystem::path RegistryFolder();

// An open key of HKEY_LOCAL_MACHINE. Failures throw platform::SystemError with the Windows code
// (ERROR_FILE_NOT_FOUND when a key does not exist, ERROR_ACCESS_DENIED when the access asked for
// is not allowed to this process, ERROR_BADDB or ERROR_REGISTRY_CORRUPT when the hive file does
// not parse, naming file and line, ERROR_INVALID_PARAMETER for a key or value name that holds a
// NUL or another control character, on reads and writes alike).
class Key {
 public:
  // Opens an existing key. `subkey` is relative to HKEY_LOCAL_MACHINE; a leading "\" is allowed.
  static Key Open(std::string_view subkey, DWORD access);
  // Opens a key, creating it and its missing parents (non-volatile) first. `created` tells
  // whether it was new.
  static Key Create(std::string_view subkey, DWORD access, bool* created = nullptr);
  // Deletes a key with all its subkeys and values.
  static void DeleteTree(std::string_view subkey, DWORD access);
  static bool Exists(std::string_view subkey, DWORD access);

  // The value, or nothing when it does not exist.
  std::optional<Value> QueryValue(std::string_view name) const;
  void SetValue(std::string_view name, const Value& value);
  // Throws SystemError(ERROR_FILE_NOT_FOUND) when the value does not exist.
  void DeleteValue(std::string_view name);
  // Values in the order they were created, with their names as stored.
  std::vector<std::pair<std::string, Value>> Values() const;
  // Immediate subkeys' names as stored.
  std::vector<std::string> SubKeys() const;

  // The key's path below HKEY_LOCAL_MACHINE in the view in force, as stored
  // ("SOFTWARE\WOW6432Node\Veltrand" in the 32-bit view).
  const std::string& path() const { return path_; }
  DWORD access() const { return access_; }

 private:
  Key(std::string path, DWORD access) : path_(std::move(path)), access_(access) {}
  std::string path_;
  DWORD access_;
};

// Maps a path to the view the access mask selects: with KEY_WOW64_32KEY, SOFTWARE\X becomes
// SOFTWARE\WOW6432Node\X; otherwise (the native 64-bit view) the path is unchanged.
std::string ApplyView(std::string_view subkey, DWORD access);

}  // namespace platform::registry
