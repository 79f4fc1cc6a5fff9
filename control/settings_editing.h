// The settings key as the panel edits it: a registry accessor in the shape the window's code
// expects, and the source selection dialog that the TWAIN source manager shows through the panel.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

class QWidget;

namespace quillet::control {

// An error of the registry accessor; what() is the text the user sees.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A registry accessor over HKEY_LOCAL_MACHINE: one key open at a time, opened with the access
// given at construction. Closing (CloseKey or the destructor) releases it.
class TRegistry {
 public:
  explicit TRegistry(platform::DWORD access) : Access(access) {}

  const platform::DWORD Access;

  // Opens `key` (a leading "\" is allowed), creating it and its parents when `can_create`.
  // False when it cannot be opened; the key open before is closed in any case.
  bool OpenKey(std::string_view key, bool can_create);
  // Whether the open key has a value of that name. False when no key is open.
  bool ValueExists(std::string_view name) const;
  // The text of a string value (REG_SZ or REG_EXPAND_SZ, unexpanded); "" for a missing or empty
  // value. Throws ERegistryException "Invalid data type for '<name>'" for any other type.
  std::string ReadString(std::string_view name) const;
  // Writes a REG_SZ value. Throws ERegistryException "Failed to set data for '<name>'" when the
  // write fails.
  void WriteString(std::string_view name, std::string_view value);
  void CloseKey() { key_.reset(); }

 private:
  std::optional<platform::registry::Key> key_;
};

// The source selection dialog: a modal list of the product names with the default one chosen,
// OK and Cancel. Returns the chosen index, or -1 when cancelled.
int ShowSelectSourceDialog(QWidget* parent, const std::vector<std::string>& product_names,
                           int default_index);

}  // namespace quillet::control
