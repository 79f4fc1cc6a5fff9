/*
 * Reads the machine's listen addresses from the registry, treating a registry error or a value of
 * another type as no list.
 */
#include "platform/http/listen_list.h"

#include "platform/registry/registry.h"

namespace platform::http {

std::vector<std::string> MachineListenList() {
  namespace reg = platform::registry;
  try {
    const auto value = reg::Key::Open(kHttpParametersKey, reg::KEY_READ | reg::KEY_WOW64_64KEY)
                           .QueryValue(kListenOnlyListValue);
    if (!value) return {};
    if (value->type == reg::REG_MULTI_SZ) return reg::MultiStringData(value->data);
    if (value->type == reg::REG_SZ) {
      // A plain string counts as a list of one; an empty one gives no list.
      std::string one = reg::StringData(value->data);
      if (!one.empty()) return {one};
    }
  } catch (const platform::SystemError&) {
    // No list: listen everywhere.
  }
  return {};
}

}  // namespace platform::http
