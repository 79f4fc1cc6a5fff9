// netsh: the "advfirewall firewall" context of the Windows tool (add, delete and show rule).
//   netsh advfirewall firewall add rule name="X" dir=in action=allow protocol=TCP localport=8001
//   netsh advfirewall firewall delete rule name="X"
//   netsh advfirewall firewall show rule name=all
#include <iostream>
#include <string>
#include <vector>

#include "platform/firewall/firewall.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The Windows shell passes one command line; a caller may hand us the whole parameter text as
  // one argument ("advfirewall firewall delete rule name=\"X Y\""), so split it as netsh would.
  if (args.size() == 1) {
    std::vector<std::string> split;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : args[0]) {
      if (c == '"') {
        quoted = !quoted;
        cur.push_back(c);
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any) split.push_back(cur);
        cur.clear();
        any = false;
      } else {
        cur.push_back(c);
        any = true;
      }
    }
    if (any) split.push_back(cur);
    args = split;
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (args.size() < 2 || lower(args[0]) != "advfirewall" || lower(args[1]) != "firewall") {
    std::cout << "The following command was not found: ";
    for (const auto& a : args) std::cout << a << ' ';
    std::cout << "\n";
    return 1;
  }
  std::string out;
  try {
    const int rc = platform::firewall::RunNetshFirewall(
        std::vector<std::string>(args.begin() + 2, args.end()), out);
    std::cout << out;
    return rc;
  } catch (const std::exception& e) {
    // A full disk, say: the rules are as they were, and the caller is told why.
    std::cout << "An error occurred: " << e.what() << "\n\n";
    return 1;
  }
}
