/*
 * Opens the settings key afresh for each read or write, so no value is cached between calls.
 * Failing to open it is silent both ways, while a wrong type or a failed write throws an error
 * naming the value.
 */
#include "common/settings.h"

#include <stdexcept>

#include "common/names.h"
#include "platform/registry/registry.h"

namespace quillet {

namespace reg = platform::registry;

std::string ReadSetting(std::string_view name, bool create_key) {
  std::optional<reg::Value> value;
  try {
    const reg::Key key = create_key ? reg::Key::Create(kSettingsKeyPath, kSettingsAccess)
                                    : reg::Key::Open(kSettingsKeyPath, kSettingsAccess);
    value = key.QueryValue(name);
  } catch (const platform::SystemError&) {
    return {};  // key missing or not openable: the caller keeps the empty text
  }
  // Tested before the type, so empty data of another type gives "" instead of throwing.
  if (!value || value->data.empty()) return {};
  if (value->type != reg::REG_SZ && value->type != reg::REG_EXPAND_SZ) {
    throw std::runtime_error("Invalid data type for '" + std::string(name) + "'");
  }
  return reg::StringData(value->data);
}

void SaveSetting(std::string_view name, std::string_view value) {
  // Declared outside the first try so that opening and writing can fail differently.
  std::optional<reg::Key> key;
  try {
    key.emplace(reg::Key::Create(kSettingsKeyPath, kSettingsAccess));
  } catch (const platform::SystemError&) {
    return;
  }
  try {
    key->SetValue(name, reg::MakeString(value));
  } catch (const platform::SystemError&) {
    throw std::runtime_error("Failed to set data for '" + std::string(name) + "'");
  }
}

}  // namespace quillet
