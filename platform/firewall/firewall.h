// Firewall rules as `netsh advfirewall firewall` keeps them: named rules, kept in
// $QUILLET_ROOT/firewall/rules.txt. An inbound allow rule also opens its ports in the machine's
// active firewall: ufw when it is active, otherwise each nftables input chain whose policy is
// drop. Only the real machine (the default machine root) uses the system's firewall tools; a
// test or demo machine uses the stand-ins in the folder named by QUILLET_FIREWALL_TOOLS, or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall {

struct Rule {
  std::string name;
  std::string dir = "in";         // in | out
  std::string action = "allow";   // allow | block
  std::string protocol = "any";   // TCP | UDP | any
  std::string localport = "Any";  // a port, a list or a range, as given
  bool enabled = true;
  bool operator==(const Rule&) const = default;
};

// The rules kept on this machine, in the order they were added.
std::vector<Rule> LoadRules();
void AddRule(const Rule& rule);
// Deletes every rule with the name (compared without regard to case); returns how many.
int DeleteRules(const std::string& name);

// A localport value in the one form this platform keeps and hands to the system firewall: "Any"
// (any case), or ports from 0 to 65535 and ranges a-b (a <= b) separated by commas, written in
// plain decimal ("08001" becomes "8001"). Nothing for anything else: a number beyond 65535 or
// of more than five digits, an empty item, a blank, a sign, a range the wrong way round.
std::optional<std::string> CanonicalPorts(std::string_view spec);

// Whether netsh takes `name` as a rule name: not empty, not "all", and without a control
// character (a line break or a tab would read as a second rule, or as another field, in the
// rules kept here and in what the system firewall shows).
bool AcceptableRuleName(std::string_view name);

// Parses the arguments after "advfirewall firewall" and carries them out, printing netsh's
// output to `out`; returns the exit code.
int RunNetshFirewall(const std::vector<std::string>& args, std::string& out);

}  // namespace platform::firewall
