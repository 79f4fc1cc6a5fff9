#include "service/escl/announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::escl {
namespace {

TEST(Utf8Prefix, CutsOnACharacterBoundaryAndLeavesOutWhatIsNotUtf8) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  const std::string e = "\xC3\xA9";             // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, 4 bytes
  for (const Case& c : {Case{"abc", 63, "abc"}, Case{"abcdef", 3, "abc"}, Case{"ab" + e, 3, "ab"},
                        Case{"ab" + e, 4, "ab" + e}, Case{"a" + euro + "b", 3, "a"},
                        Case{"a" + clef, 4, "a"}, Case{clef + clef, 7, clef},
                        // Stray and overlong bytes, a lone surrogate, a cut-off sequence.
                        Case{"a\xFF"
                             "b\xC0\xAF"
                             "c",
                             63, "abc"},
                        Case{"a\xED\xA0\x80z", 63, "az"}, Case{"a\xE2\x82", 63, "a"}}) {
    EXPECT_EQ(Utf8Prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  }
}

// A long non-ASCII description still gives records within DNS-SD's limit, each valid UTF-8, cut
// between characters; the icon's URL is announced as `representation`.
TEST(TxtRecords, StayWithinTheLimitOnCharacterBoundaries) {
  AnnouncedService s;
  for (int i = 0; i < 150; ++i) s.description += "\xE2\x82\xAC";  // 450 bytes of €
  s.product = "Quillet Virtual Scanner";
  s.uuid = "u";
  s.icon_path = "/eSCL/icon-128.png";
  const std::vector<std::string> records =
      TxtRecords(s, "http://h.local:8001/", "http://h.local:8001");
  bool has_ty = false, has_note = false, has_icon = false;
  for (const std::string& r : records) {
    EXPECT_LE(r.size(), kMaxTxtStringBytes) << r.substr(0, 8);
    EXPECT_EQ(Utf8Prefix(r, r.size()), r) << "valid UTF-8, whole characters: " << r.substr(0, 8);
    has_ty |= r.starts_with("ty=\xE2") && r.size() == 255;      // 3 + 84 characters of 3 bytes
    has_note |= r.starts_with("note=\xE2") && r.size() == 254;  // 5 + 83: the 84th would not fit
    has_icon |= r == "representation=http://h.local:8001/eSCL/icon-128.png";
  }
  EXPECT_TRUE(has_ty);
  EXPECT_TRUE(has_note);
  EXPECT_TRUE(has_icon);
}

// One line when the announcement goes (or cannot be made at first), one when it is back, none
// while all is well; one line for a name that had to be cut or changed.
TEST(AnnouncementStatus, ReportsEachChangeOnce) {
  AnnouncementStatus st;
  EXPECT_FALSE(st.Established()) << "published at start: nothing to say";
  const auto gone = st.DaemonMissing();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->warning);
  EXPECT_NE(gone->text.find("_uscan._tcp"), std::string::npos);
  EXPECT_FALSE(st.DaemonMissing()) << "the new client waiting for the daemon says it again";
  const auto back = st.Established();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->warning);
  EXPECT_NE(back->text.find("published again"), std::string::npos);
  EXPECT_FALSE(st.Established());
  EXPECT_TRUE(st.DaemonMissing()) << "a second restart is told again";
  EXPECT_TRUE(st.Established());

  AnnouncementStatus late;
  const auto missing = late.DaemonMissing();
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->text.find("not running"), std::string::npos);
  EXPECT_TRUE(late.Established()) << "and then it is there";

  AnnouncementStatus name;
  EXPECT_FALSE(name.NameChanged("Front desk", "Front desk"));
  const auto cut = name.NameChanged("a very long name", "a very");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->text.find("\"a very\""), std::string::npos) << cut->text;
  EXPECT_FALSE(name.NameChanged("a very long name", "a very #2")) << "once";
}

}  // namespace
}  // namespace quillet::escl
