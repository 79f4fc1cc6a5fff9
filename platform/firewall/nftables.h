// The nftables side of a firewall rule: which chains guard incoming traffic, the rule that lets
// a port in, and finding that rule again by its comment. Pure text work on the output of
// `nft -a list ruleset`; running nft is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall::nftables {

// A chain as nft names it on its command line.
struct Chain {
  std::string family;  // ip, ip6, inet, ...
  std::string table;
  std::string name;
  bool operator==(const Chain&) const = default;
};

// The input chains that drop what no rule accepts: base chains of type filter on the input hook
// with policy drop, in tables of the families that carry IP traffic (ip, ip6, inet).
std::vector<Chain> InputChainsWithDropPolicy(std::string_view ruleset);

// A rule's place, for `nft delete rule FAMILY TABLE CHAIN handle N`.
struct RuleHandle {
  Chain chain;
  std::string handle;
  bool operator==(const RuleHandle&) const = default;
};

// The rules, in any chain, whose comment is exactly `comment`. Needs the handles (`nft -a`).
std::vector<RuleHandle> RulesWithComment(std::string_view ruleset, std::string_view comment);

// Whether a rule name can go into an nft comment as it is: at most 128 bytes, no quote, no
// backslash, no control character.
bool NameFitsComment(std::string_view name);

// The words after `nft insert rule FAMILY TABLE CHAIN` that accept `protocol` (tcp, udp or any,
// any case) on `ports` (a port, a range a-b, or a list of both separated by commas) and carry the
// comment. Empty when the protocol is not one of these.
std::vector<std::string> AcceptRuleWords(std::string_view protocol, std::string_view ports,
                                         std::string_view comment);

}  // namespace platform::firewall::nftables
