/*
 * Reads the text of an nft ruleset listing and builds the words of an accept rule; it neither runs
 * nft nor keeps state between calls. Both queries go through ForEachChainLine, which tracks brace
 * depth to know which table and chain a line is in, and hands each line inside a chain to a
 * callback. The comment ties the two halves together: AcceptRuleWords writes it in the quoted form
 * that RulesWithComment later looks for to recover the handles.
 */
#include "platform/firewall/nftables.h"

#include <cctype>

namespace platform::firewall::nftables {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A semicolon separates words just as a blank does, so "policy drop;" yields "drop" without the
// mark and HasPair can compare whole words. The views point into the caller's text and must not
// outlive it.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool HasPair(const std::vector<std::string_view>& words, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == a && words[i + 1] == b) return true;
  }
  return false;
}

// One line of nft's listing: its text without the "# handle N" note, the handle, and how much
// it opens or closes blocks (braces inside quoted strings do not count).
struct Line {
  std::string_view text;
  std::string_view handle;
  // Net count for the line: a set such as { 80, 443 } opens and closes on one line and gives 0,
  // while a chain header gives 1.
  int depth_change = 0;
};

Line Read(std::string_view raw) {
  Line line;
  line.text = Trim(raw);
  bool quoted = false;
  for (std::size_t i = 0; i < line.text.size(); ++i) {
    const char c = line.text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '{') {
      ++line.depth_change;
    } else if (!quoted && c == '}') {
      --line.depth_change;
    } else if (!quoted && c == '#') {
      // Reached outside quotes, so a '#' within a rule's comment does not cut the line short.
      std::string_view note = Trim(line.text.substr(i + 1));
      if (note.substr(0, 7) == "handle ") line.handle = Trim(note.substr(7));
      line.text = Trim(line.text.substr(0, i));
      break;
    }
  }
  return line;
}

// Walks a listing and calls `on_chain_line(chain, line)` for each line directly inside a chain.
template <typename F>
void ForEachChainLine(std::string_view ruleset, F on_chain_line) {
  int depth = 0;
  Chain chain;
  bool in_chain = false;
  while (!ruleset.empty()) {
    const std::size_t end = ruleset.find('\n');
    const Line line = Read(ruleset.substr(0, end));
    ruleset.remove_prefix(end == std::string_view::npos ? ruleset.size() : end + 1);

    const std::vector<std::string_view> words = Words(line.text);
    // Headers are recognised by the depth before their own brace counts: a table at 0, a chain at
    // 1, a chain's content at 2.
    if (depth == 0 && words.size() >= 3 && words[0] == "table") {
      chain = Chain{std::string(words[1]), std::string(words[2]), {}};
    } else if (depth == 1 && words.size() >= 2 && words[0] == "chain") {
      chain.name = std::string(words[1]);
      in_chain = true;
    } else if (depth == 2 && in_chain) {
      on_chain_line(chain, line);
    }
    depth += line.depth_change;
    if (depth < 0) depth = 0;
    // Back at table level the chain is over; without this, the lines of a set block that follows,
    // also at depth 2, would be taken for the chain's.
    if (depth <= 1) in_chain = false;
  }
}

}  // namespace

std::vector<Chain> InputChainsWithDropPolicy(std::string_view ruleset) {
  std::vector<Chain> chains;
  ForEachChainLine(ruleset, [&chains](const Chain& chain, const Line& line) {
    if (chain.family != "ip" && chain.family != "ip6" && chain.family != "inet") return;
    const std::vector<std::string_view> words = Words(line.text);
    // The type, hook and policy must stand on one line, as in "type filter hook input priority 0;
    // policy drop;".
    if (HasPair(words, "type", "filter") && HasPair(words, "hook", "input") &&
        HasPair(words, "policy", "drop")) {
      chains.push_back(chain);
    }
  });
  return chains;
}

std::vector<RuleHandle> RulesWithComment(std::string_view ruleset, std::string_view comment) {
  std::vector<RuleHandle> rules;
  const std::string wanted = "comment \"" + std::string(comment) + "\"";
  ForEachChainLine(ruleset, [&](const Chain& chain, const Line& line) {
    if (line.handle.empty()) return;
    const std::size_t at = line.text.find(wanted);
    if (at == std::string_view::npos) return;
    // The match must be bounded by blanks or the ends of the line. In tcp dport 80 accept comment
    // "web" it starts at 20, after a blank, and ends at 33, the end of the text.
    if (at > 0 && line.text[at - 1] != ' ') return;
    const std::size_t after = at + wanted.size();
    if (after < line.text.size() && line.text[after] != ' ') return;
    rules.push_back(RuleHandle{chain, std::string(line.handle)});
  });
  return rules;
}

bool NameFitsComment(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and fail
    // the control character test.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> AcceptRuleWords(std::string_view protocol, std::string_view ports,
                                         std::string_view comment) {
  std::string proto(protocol);
  for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> words;
  if (proto == "tcp" || proto == "udp") {
    words = {proto, "dport"};
  } else if (proto == "any") {
    // Matching a port needs a transport protocol, so "any" becomes tcp or udp, with "th dport"
    // reading the port of either.
    words = {"meta", "l4proto", "{", "tcp,", "udp", "}", "th", "dport"};
  } else {
    return {};
  }
  if (ports.find(',') == std::string_view::npos) {
    words.emplace_back(ports);
  } else {
    // A list becomes an anonymous set: { 80, 443, 1000-2000 }.
    words.emplace_back("{");
    std::string_view rest = ports;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string element(rest.substr(0, comma));
      // The comma stays with its element: "80,443" gives the words "80," and "443".
      if (comma != std::string_view::npos) element += ',';
      words.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    words.emplace_back("}");
  }
  words.emplace_back("accept");
  words.emplace_back("comment");
  // The quotes belong to the word itself, since nft parses them as part of its own syntax.
  words.push_back("\"" + std::string(comment) + "\"");
  return words;
}

}  // namespace platform::firewall::nftables
