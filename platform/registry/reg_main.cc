// reg: the registry console tool, a subset of the Windows one with its syntax and output.
//   reg query  KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f] [/reg:32 | /reg:64]
//   reg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/reg_text.h"
#include "platform/registry/registry.h"

namespace reg = platform::registry;
using platform::SystemError;

namespace {

// Carries its own ERROR: prefix, so it is printed directly and not through Fail, which would add a
// second one.
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kSuccess = "The operation completed successfully.";

bool IEq(const std::string& a, const char* b) { return reg::EqualsNoCase(a, b); }

int Fail(const std::string& text) {
  std::cerr << "ERROR: " << text << "\n";
  return 1;
}

// What main collects from the command line for Query, Add and Delete. An option that a command has
// no use for is accepted and ignored, such as /t with query.
struct Args {
  std::string key;  // below HKEY_LOCAL_MACHINE
  std::string display_key;
  std::optional<std::string> value;  // /v NAME, /ve gives ""
  bool all_values = false;           // /va
  bool recurse = false;              // /s for query
  bool force = false;
  std::string type = "REG_SZ";
  std::optional<std::string> data;
  // A backslash and the digit zero as two characters, not a NUL byte; DisplayData joins items with
  // the same pair.
  std::string separator = "\\0";
  platform::DWORD view = reg::KEY_WOW64_64KEY;
};

// Splits "HKLM\A\B" into the path below the root; false for any other root.
bool ParseKey(const std::string& text, Args& a) {
  const auto slash = text.find('\\');
  const std::string root = text.substr(0, slash);
  if (!IEq(root, "HKLM") && !IEq(root, "HKEY_LOCAL_MACHINE")) return false;
  a.key = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!a.key.empty() && a.key.back() == '\\') a.key.pop_back();
  a.display_key = std::string(reg::kLocalMachine) + (a.key.empty() ? "" : "\\" + a.key);
  return true;
}

std::string TypeName(platform::DWORD t) {
  switch (t) {
    case reg::REG_NONE:
      return "REG_NONE";
    case reg::REG_SZ:
      return "REG_SZ";
    case reg::REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case reg::REG_BINARY:
      return "REG_BINARY";
    case reg::REG_DWORD:
      return "REG_DWORD";
    case reg::REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case reg::REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN(" + std::to_string(t) + ")";
  }
}

// Bytes in hex are the fallback for types without a text form here and for a REG_DWORD that is not
// four bytes long.
std::string DisplayData(const reg::Value& v) {
  char buf[32];
  switch (v.type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
      return reg::StringData(v.data);
    case reg::REG_DWORD:
      if (v.data.size() == 4) {
        // Little-endian: the bytes 10 00 00 00 print as 0x10. The top byte is made unsigned first
        // because shifting 0x80 by 24 would not fit a signed int.
        const unsigned x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                           (static_cast<unsigned>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "0x%x", x);
        return buf;
      }
      break;
    case reg::REG_MULTI_SZ: {
      std::string out;
      const auto items = reg::MultiStringData(v.data);
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\\0" : "") + items[i];
      return out;
    }
    default:
      break;
  }
  std::string out;
  for (auto b : v.data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void PrintValue(const std::string& name, const reg::Value& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(v.type) << "    "
            << DisplayData(v) << "\n";
}

// Prints one key with its values, then goes through its subkeys: with /s it calls itself for each,
// depth first, otherwise it lists their paths. found is set but not cleared here, so it speaks for
// the whole tree once the top call returns.
void QueryTree(const std::string& path, const Args& a, bool& found) {
  const reg::Key key = reg::Key::Open(path, reg::KEY_READ | a.view);
  const std::string shown =
      std::string(reg::kLocalMachine) + (key.path().empty() ? "" : "\\" + key.path());
  std::cout << shown << "\n";
  for (const auto& [name, value] : key.Values()) {
    if (a.value && !reg::EqualsNoCase(name, *a.value)) continue;
    PrintValue(name, value);
    found = true;
  }
  std::cout << "\n";
  for (const auto& sub : key.SubKeys()) {
    // The root has an empty path, so its subkeys get no leading backslash: Software, and below
    // that Software\A.
    const std::string sub_path = (path.empty() ? "" : path + "\\") + sub;
    if (a.recurse) {
      QueryTree(sub_path, a, found);
    } else if (!a.value) {
      std::cout << shown << "\\" << sub << "\n";
    }
  }
}

int Query(const Args& a) {
  try {
    std::cout << "\n";
    // One named value without /s is looked up directly, so a missing one can be reported as an
    // error with exit code 1.
    if (a.value && !a.recurse) {
      const reg::Key key = reg::Key::Open(a.key, reg::KEY_READ | a.view);
      const auto v = key.QueryValue(*a.value);
      if (!v) {
        // Pushes the blank line out before the error text, since the two streams are buffered
        // apart.
        std::cout.flush();
        std::cerr << kNotFound << "\n";
        return 1;
      }
      std::cout << a.display_key << "\n";
      PrintValue(*a.value, *v);
      std::cout << "\n";
      return 0;
    }
    bool found = false;
    QueryTree(a.key, a, found);
    if (a.recurse && a.value)
      std::cout << "End of search: " << (found ? 1 : 0) << " match(es) found.\n";
    return 0;
  } catch (const SystemError& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND) {
      std::cerr << kNotFound << "\n";
      return 1;
    }
    return Fail(e.what());
  }
}

// Only the first character counts, so yes and Y both agree. End of input is a no, so a script with
// nothing on stdin must pass /f to overwrite or delete.
bool Confirm(const std::string& question) {
  std::cout << question << "(Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Turns /t and /d into a typed value. On failure it returns nothing and puts the message in error
// without the prefix, which Fail adds. Missing data counts as empty.
std::optional<reg::Value> BuildValue(const Args& a, std::string& error) {
  const std::string data = a.data.value_or("");
  if (IEq(a.type, "REG_SZ")) return reg::MakeString(data, reg::REG_SZ);
  if (IEq(a.type, "REG_EXPAND_SZ")) return reg::MakeString(data, reg::REG_EXPAND_SZ);
  if (IEq(a.type, "REG_DWORD")) {
    try {
      std::size_t used = 0;
      // Base 0 takes the number's own notation: 16 and 0x10 both give 16, while 010 is octal and
      // gives 8.
      const unsigned long long x = std::stoull(data, &used, 0);
      // stoull stops at the first character it cannot use, so used exposes input such as 12ab. The
      // throw joins stoull's own failures, empty data included, in the one catch below.
      if (used != data.size() || x > 0xFFFFFFFFull) throw std::out_of_range("dword");
      return reg::MakeDword(static_cast<std::uint32_t>(x));
    } catch (const std::exception&) {
      error = "Invalid syntax. Specify valid numeric value for '/d'.";
      return std::nullopt;
    }
  }
  if (IEq(a.type, "REG_BINARY")) {
    reg::Value v;
    v.type = reg::REG_BINARY;
    if (data.size() % 2 != 0) {
      error = "Invalid syntax. Specify valid hexadecimal value for '/d'.";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < data.size(); i += 2) {
      try {
        std::size_t used = 0;
        const int b = std::stoi(data.substr(i, 2), &used, 16);
        if (used != 2) throw std::invalid_argument("hex");
        v.data.push_back(static_cast<std::uint8_t>(b));
      } catch (const std::exception&) {
        error = "Invalid syntax. Specify valid hexadecimal value for '/d'.";
        return std::nullopt;
      }
    }
    return v;
  }
  if (IEq(a.type, "REG_MULTI_SZ")) {
    std::vector<std::string> items;
    const std::string sep = a.separator;
    std::size_t pos = 0;
    if (!data.empty()) {
      for (;;) {
        const auto next = data.find(sep, pos);
        items.push_back(
            data.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        // In a\0b the default separator is found at 1, which yields a, and the search goes on at
        // 3, which yields b.
        pos = next + sep.size();
      }
    }
    return reg::MakeMultiString(items);
  }
  // REG_NONE and REG_QWORD end up here too: they can be shown but not added.
  error = "Invalid syntax.\nType \"REG ADD /?\" for usage.";
  return std::nullopt;
}

int Add(const Args& a) {
  std::string error;
  // Built before the key is created, so bad data leaves no new key behind.
  const auto value = BuildValue(a, error);
  if (!value) return Fail(error);
  try {
    reg::Key key = reg::Key::Create(a.key, reg::KEY_ALL_ACCESS | a.view);
    // With neither /v nor /ve only the key is made, and the type and data are checked but not
    // stored.
    if (a.value) {
      if (!a.force && key.QueryValue(*a.value) &&
          !Confirm("Value " + (a.value->empty() ? std::string("(Default)") : *a.value) +
                   " exists, overwrite")) {
        std::cout << "The operation was canceled by the user.\n";
        return 0;
      }
      key.SetValue(*a.value, *value);
    }
    std::cout << kSuccess << "\n";
    return 0;
  } catch (const SystemError& e) {
    return Fail(e.what());
  }
}

// Deletes values of a key with /v, /ve or /va, and otherwise the key with all below it. A named
// value or a key is looked up before the question, so nobody is asked about something that is not
// there.
int Delete(const Args& a) {
  try {
    if (a.value || a.all_values) {
      reg::Key key = reg::Key::Open(a.key, reg::KEY_ALL_ACCESS | a.view);
      if (a.value && !key.QueryValue(*a.value)) {
        std::cerr << kNotFound << "\n";
        return 1;
      }
      if (!a.force && !Confirm("Delete the registry value " +
                               (a.value ? *a.value : std::string("(all)")) + " ")) {
        std::cout << "The operation was canceled by the user.\n";
        return 0;
      }
      if (a.value) {
        key.DeleteValue(*a.value);
      } else {
        for (const auto& [name, v] : key.Values()) key.DeleteValue(name);
      }
    } else {
      if (!reg::Key::Exists(a.key, reg::KEY_READ | a.view)) {
        std::cerr << kNotFound << "\n";
        return 1;
      }
      if (!a.force && !Confirm("Permanently delete the registry key " + a.display_key + " ")) {
        std::cout << "The operation was canceled by the user.\n";
        return 0;
      }
      reg::Key::DeleteTree(a.key, reg::KEY_ALL_ACCESS | a.view);
    }
    std::cout << kSuccess << "\n";
    return 0;
  } catch (const SystemError& e) {
    if (e.code() == platform::ERROR_FILE_NOT_FOUND) {
      std::cerr << kNotFound << "\n";
      return 1;
    }
    return Fail(e.what());
  }
}

int Usage() {
  std::cerr << "ERROR: Invalid syntax.\n"
               "Usage: reg query KEY [/v NAME | /ve] [/s] [/reg:32 | /reg:64]\n"
               "       reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f] [/reg:32 | "
               "/reg:64]\n"
               "       reg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string op = argv[1];
  Args a;
  if (!ParseKey(argv[2], a))
    return Fail("Invalid key name.\nType \"REG " + op + " /?\" for usage.");
  // Needed before the options are read, because /s takes an argument for add but is a plain switch
  // otherwise.
  const bool is_add = IEq(op, "add");
  for (int i = 3; i < argc; ++i) {
    const std::string s = argv[i];
    // Takes the following argument whatever it looks like, so /v /f names a value called /f. It
    // moves the loop's own i, which is captured by reference.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (IEq(s, "/v")) {
      if (!next(v)) return Usage();
      a.value = v;
    } else if (IEq(s, "/ve")) {
      a.value = "";
    } else if (IEq(s, "/va")) {
      a.all_values = true;
    } else if (IEq(s, "/f")) {
      a.force = true;
    } else if (IEq(s, "/t")) {
      if (!next(a.type)) return Usage();
    } else if (IEq(s, "/d")) {
      if (!next(v)) return Usage();
      a.data = v;
    } else if (IEq(s, "/s")) {
      if (is_add) {
        if (!next(a.separator)) return Usage();
      } else {
        a.recurse = true;
      }
    } else if (IEq(s, "/reg:32")) {
      a.view = reg::KEY_WOW64_32KEY;
    } else if (IEq(s, "/reg:64")) {
      a.view = reg::KEY_WOW64_64KEY;
    } else {
      return Usage();
    }
  }
  if (IEq(op, "query")) return Query(a);
  if (is_add) return Add(a);
  if (IEq(op, "delete")) return Delete(a);
  return Usage();
}
