// Reading nft's listing: the chains that guard input, rules found again by their comment.
#include "platform/firewall/nftables.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::firewall::nftables;

// As `nft -a list ruleset` prints it.
constexpr const char* kRuleset = R"(table inet filter { # handle 1
	set blocked { # handle 3
		type ipv4_addr
		elements = { 10.0.0.1, 10.0.0.2,
			     10.0.0.3 }
	}

	chain input { # handle 1
		type filter hook input priority filter; policy drop;
		ct state established,related accept # handle 4
		iifname "lo" accept # handle 5
		tcp dport { 22, 80 } accept comment "web {and} # handle 99" # handle 6
		tcp dport 8080 accept comment "QuilletServer Web" # handle 9
		udp dport 8080 accept comment "QuilletServer Web2" # handle 10
		tcp dport 8081 accept comment "not QuilletServer Web" # handle 11
		reject with icmpx type port-unreachable # handle 7
	}

	chain forward { # handle 2
		type filter hook forward priority filter; policy drop;
	}

	chain output { # handle 8
		type filter hook output priority filter; policy accept;
	}
}
table ip nat { # handle 2
	chain prerouting { # handle 1
		type nat hook prerouting priority dstnat; policy accept;
	}
}
table ip6 guard { # handle 3
	chain in6 { # handle 1
		type filter hook input priority 0; policy drop;
		tcp dport 8080 accept comment "QuilletServer Web" # handle 2
	}
}
table inet relaxed { # handle 4
	chain input { # handle 1
		type filter hook input priority filter; policy accept;
		tcp dport 8080 accept comment "QuilletServer Web" # handle 3
	}
}
table bridge br { # handle 5
	chain input { # handle 1
		type filter hook input priority filter; policy drop;
	}
}
)";

TEST(NftablesTest, FindsTheInputChainsThatDropByDefault) {
  // A chain counts by its hook and policy, not its name: in6 is found, while forward and output
  // sit on other hooks and the input chain of relaxed accepts. The bridge table's input chain
  // drops as well but is left out, so the address family matters too.
  EXPECT_EQ(InputChainsWithDropPolicy(kRuleset),
            (std::vector<Chain>{{"inet", "filter", "input"}, {"ip6", "guard", "in6"}}));
  EXPECT_TRUE(InputChainsWithDropPolicy("").empty());
  // Debian's shipped configuration accepts by default: nothing to open.
  EXPECT_TRUE(InputChainsWithDropPolicy("table inet filter {\n"
                                        "\tchain input {\n"
                                        "\t\ttype filter hook input priority filter;\n"
                                        "\t}\n}\n")
                  .empty());
}

TEST(NftablesTest, FindsExactlyTheRulesWithTheComment) {
  // The whole comment has to match, so handles 10 ("Web2") and 11 ("not ...") stay out. Unlike the
  // search above, this one ignores the policy: the rule in relaxed is found although its chain
  // accepts.
  EXPECT_EQ(RulesWithComment(kRuleset, "QuilletServer Web"),
            (std::vector<RuleHandle>{{{"inet", "filter", "input"}, "9"},
                                     {{"ip6", "guard", "in6"}, "2"},
                                     {{"inet", "relaxed", "input"}, "3"}}));
  // This comment holds braces and a false handle inside its quotes. The real handle, 6, comes
  // after the closing quote, and counting the quoted braces would upset where the chain seems to
  // end.
  EXPECT_EQ(RulesWithComment(kRuleset, "web {and} # handle 99"),
            (std::vector<RuleHandle>{{{"inet", "filter", "input"}, "6"}}));
  EXPECT_TRUE(RulesWithComment(kRuleset, "QuilletServer").empty());
  // Without handles there is nothing to delete by.
  EXPECT_TRUE(
      RulesWithComment("table ip t {\n chain c {\n  accept comment \"x\"\n }\n}\n", "x").empty());
}

TEST(NftablesTest, AcceptRuleWords) {
  struct Case {
    const char* protocol;
    const char* ports;
    // One entry per argument for nft. The comment's entry carries its own double quotes, because
    // nft joins its arguments and parses them as one text, where a bare name with a space would
    // fall apart.
    std::vector<std::string> words;
  };
  // For "any", a set on l4proto takes both protocols and "th dport" reads the port from either
  // header; commas stay on the word before them. ICMP has no ports, so its empty list means that
  // no rule can be made.
  const Case cases[] = {
      {"TCP", "8080", {"tcp", "dport", "8080", "accept", "comment", "\"QuilletServer Web\""}},
      {"udp",
       "1000-2000",
       {"udp", "dport", "1000-2000", "accept", "comment", "\"QuilletServer Web\""}},
      {"any",
       "80,443,1000-2000",
       {"meta", "l4proto", "{", "tcp,", "udp", "}", "th", "dport", "{", "80,", "443,", "1000-2000",
        "}", "accept", "comment", "\"QuilletServer Web\""}},
      {"icmp", "8080", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptRuleWords(c.protocol, c.ports, "QuilletServer Web"), c.words)
        << c.protocol << " " << c.ports;
  }
}

TEST(NftablesTest, NamesThatFitAComment) {
  EXPECT_TRUE(NameFitsComment("QuilletServer Web"));
  // The longest name that fits: 128 bytes pass, and 129 below are refused.
  EXPECT_TRUE(NameFitsComment(std::string(128, 'x')));
  EXPECT_TRUE(NameFitsComment("Scanner \xC3\xA9tage"));
  // A double quote would end the quoted comment early; the empty name, backslashes and control
  // characters are refused too.
  for (const std::string& name : {std::string(), std::string(129, 'x'), std::string("a\"b"),
                                  std::string("a\\b"), std::string("a\nb"), std::string("a\tb")}) {
    EXPECT_FALSE(NameFitsComment(name)) << name;
  }
}

}  // namespace
