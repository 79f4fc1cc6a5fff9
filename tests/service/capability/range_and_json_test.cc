// The capability list and the GETPAR reply, without a source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/twain/twain.h"
#include "service/capability_report.h"

namespace quillet {
namespace {

using platform::locale::FormatSettings;
using platform::twain::CapabilityValue;
using Texts = std::vector<std::string>;

// These tests hand the settings over as an argument instead of setting the current ones, so there
// is nothing to restore afterwards.
FormatSettings Separator(const char* separator) {
  FormatSettings fs;
  fs.decimal_separator = separator;
  return fs;
}

struct RangeCase {
  const char* name;
  // The bounds and the step are texts written with the case's separator, as a range container
  // carries them, so reading them as numbers is part of what is tested.
  const char* min;
  const char* max;
  const char* step;
  const char* separator;
  Texts expected;
};

// Shows the case by its name in a failure.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeRule : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeRule, OffersTheStandardResolutionsTheRangeReaches) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(StandardResolutionsInRange(c.min, c.max, c.step, Separator(c.separator)), c.expected);
}

// A resolution is offered when it lies within the bounds and a whole number of steps from the
// minimum. For 150 to 300 by 150, 150 is 0 steps away and 300 is 1, while 200 is a third of a step
// and drops out. In WholeTable 9600 is (9600 - 75) / 25 = 381 steps away, so it stays. With a
// minimum of 0.5 and a step of 1 each standard value is half a step off and the list is empty. A
// step of 0 offers nothing, even where minimum and maximum are both 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRule,
    testing::Values(
        // 75 - 50 is no multiple of 50.
        RangeCase{
            "Step50From50", "50", "1200", "50", ".", {"100", "150", "200", "300", "600", "1200"}},
        RangeCase{"Step1From75", "75", "600", "1", ".", {"75", "100", "150", "200", "300", "600"}},
        RangeCase{
            "Step1From1", "1", "1200", "1", ".", {"75", "100", "150", "200", "300", "600", "1200"}},
        RangeCase{"WholeTable",
                  "75",
                  "9600",
                  "25",
                  ".",
                  {"75", "100", "150", "200", "300", "600", "1200", "2400", "4800", "9600"}},
        RangeCase{"MaximumBelow75", "10", "74", "1", ".", {}},
        RangeCase{"BoundsAreInclusive", "150", "300", "150", ".", {"150", "300"}},
        // (100 - 0.5) / 0.5 is whole; (75 - 0.5) / 1 is not: the quotient is compared exactly.
        RangeCase{"FractionalStep", "0,5", "200", "0,5", ",", {"75", "100", "150", "200"}},
        RangeCase{"FractionalMinimum", "0.5", "200", "1", ".", {}},
        RangeCase{"DecimalComma",
                  "50,0",
                  "1200,0",
                  "50,0",
                  ",",
                  {"100", "150", "200", "300", "600", "1200"}},
        // A dot is no separator under a decimal comma: the texts are not numbers.
        RangeCase{"DotUnderComma", "50.0", "1200.0", "50.0", ",", {}},
        RangeCase{"StepZero", "75", "1200", "0", ".", {}},
        RangeCase{"StepZeroAtOneValue", "300", "300", "0", ".", {}},
        RangeCase{"MinimumNotANumber", "x", "1200", "1", ".", {}},
        RangeCase{"StepNotANumber", "75", "1200", "", ".", {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// Fills what the list containers need. A range is built with no items, and the test then sets its
// minimum, maximum and step.
CapabilityValue Container(std::uint16_t container, Texts items) {
  CapabilityValue v;
  v.container = container;
  v.item_type = TWTY_FIX32;
  v.items = std::move(items);
  return v;
}

TEST(CapabilityTexts, ArrayAndOneValueKeepTheFullText) {
  Texts list;
  EXPECT_TRUE(
      AppendCapabilityTexts(Container(TWON_ARRAY, {"300,0", "600,5"}), list, Separator(",")));
  // Goes into the same list as the call before, so the result also shows that texts are appended
  // and earlier ones kept.
  EXPECT_TRUE(AppendCapabilityTexts(Container(TWON_ONEVALUE, {"300,0"}), list, Separator(",")));
  EXPECT_EQ(list, (Texts{"300,0", "600,5", "300,0"}));
}

TEST(CapabilityTexts, EnumerationKeepsThePartBeforeTheFirstComma) {
  Texts comma, dot;
  // "150,0" ends at its comma and becomes "150". The dot texts below hold no comma, so they stay
  // whole, ".0" included.
  EXPECT_TRUE(AppendCapabilityTexts(Container(TWON_ENUMERATION, {"150,0", "300,0", "300,0"}), comma,
                                    Separator(",")));
  EXPECT_TRUE(
      AppendCapabilityTexts(Container(TWON_ENUMERATION, {"150.0", "300.0"}), dot, Separator(".")));
  EXPECT_EQ(comma, (Texts{"150", "300", "300"}));  // duplicates stay
  EXPECT_EQ(dot, (Texts{"150.0", "300.0"}));
}

TEST(CapabilityTexts, RangeAppendsAfterWhatIsThere) {
  CapabilityValue range = Container(TWON_RANGE, {});
  range.min = "75";
  range.max = "150";
  range.step = "75";
  // 100 is between the bounds but a third of a step from 75, so it would show up in the result
  // only if the current or default value were taken over.
  range.current = "100";  // neither current nor default counts
  range.default_value = "100";
  Texts list{"earlier"};
  EXPECT_TRUE(AppendCapabilityTexts(range, list, Separator(".")));
  EXPECT_EQ(list, (Texts{"earlier", "75", "150"}));
}

TEST(CapabilityTexts, UnusableRangeIsStillARead) {
  CapabilityValue range = Container(TWON_RANGE, {});
  range.min = "75";
  range.max = "1200";
  range.step = "0";
  Texts list;
  // True means the container was one the function can read, not that it added something; a step of
  // 0 adds nothing and is still true.
  EXPECT_TRUE(AppendCapabilityTexts(range, list, Separator(".")));
  EXPECT_TRUE(list.empty());
}

TEST(CapabilityTexts, OtherContainerAppendsNothing) {
  Texts list;
  // TWAIN numbers its containers 3 to 6, so 0 and 7 lie on either side of the known ones. The item
  // is there to show that it is not picked up.
  EXPECT_FALSE(AppendCapabilityTexts(Container(0, {"300"}), list, Separator(".")));
  EXPECT_FALSE(AppendCapabilityTexts(Container(7, {"300"}), list, Separator(".")));
  EXPECT_TRUE(list.empty());
}

TEST(ParamsJsonText, MatchesTheDocumentedReply) {
  // The text is compared whole, down to the single space after the opening brace. The resolutions
  // appear exactly as they were passed in.
  EXPECT_EQ(ParamsJson("Office", "Desk 200", 8.5, 11.75, {"150.0", "300.0"}, Separator(".")),
            "{ \"res\":\"1\",\"scanner\":\"Office (Desk 200)\",\"width\":\"8.5\","
            "\"height\":\"11.75\",\"resolutions\":[\"150.0\",\"300.0\"]}");
}

TEST(ParamsJsonText, EmptyListAndZeroSize) {
  // A size of zero is written "0", with no separator or decimals, and the list is still present as
  // an empty array.
  EXPECT_EQ(ParamsJson("Office", "Desk", 0, 0, {}, Separator(".")),
            "{ \"res\":\"1\",\"scanner\":\"Office (Desk)\",\"width\":\"0\",\"height\":\"0\","
            "\"resolutions\":[]}");
}

TEST(ParamsJsonText, SizeUsesTheLocaleSeparator) {
  // 21.59 has no exact binary form, yet the reply must show "21,59" without trailing digits.
  EXPECT_EQ(ParamsJson("A", "B", 8.5, 21.59, {"150"}, Separator(",")),
            "{ \"res\":\"1\",\"scanner\":\"A (B)\",\"width\":\"8,5\",\"height\":\"21,59\","
            "\"resolutions\":[\"150\"]}");
}

// Regression: description and product name used to be inserted as they are, so a quote or a
// backslash in either broke the reply.
TEST(ParamsJsonText, EscapesEveryText) {
  EXPECT_EQ(ParamsJson("Bob's \"big\" \\ office", "Z\xC3\xBCrich \xE2\x82\xAC Scan", 1, 2,
                       {"3\"00"}, Separator(".")),
            "{ \"res\":\"1\",\"scanner\":\"Bob's \\\"big\\\" \\\\ office (Z\\u00FCrich \\u20AC "
            "Scan)\",\"width\":\"1\",\"height\":\"2\",\"resolutions\":[\"3\\\"00\"]}");
}

}  // namespace
}  // namespace quillet
