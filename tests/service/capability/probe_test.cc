// ProbeScanner and the GETPAR reply over virtual scanner sources configured per case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "platform/twain/container.h"
#include "platform/twain/testing/machine_setup.h"
#include "platform/twain/twain.h"
#include "service/capability_report.h"
#include "service/server_state.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Sets just the decimal separator and leaves the other settings at their defaults, so two locales
// in these tests differ in nothing but the dot or the comma.
platform::locale::FormatSettings Separator(const char* separator) {
  platform::locale::FormatSettings fs;
  fs.decimal_separator = separator;
  return fs;
}

// A machine root of its own with the virtual scanner installed under `config`, a component over
// it and a report on source 0.
class Probe : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/quillet-capability-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The environment belongs to the whole process. The last argument of 1 overwrites the root a
    // previous test left there, so the component loaded later looks in this test's directory.
    setenv("QUILLET_ROOT", root_.c_str(), 1);
    platform::twain::testing::InstallManager(root_);
    platform::locale::SetCurrentForTesting(Separator("."));
  }
  void TearDown() override {
    // The report was built over *twain_, so it goes before the component, and the component goes
    // before the directory holding its sources is deleted.
    report_.reset();
    twain_.reset();
    // A case may have switched to a decimal comma; putting the dot back keeps that from reaching a
    // later test in the same process.
    platform::locale::SetCurrentForTesting(Separator("."));
    // With an error code remove_all does not throw, so a directory that cannot be cleaned up does
    // not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Installs the source, loads TWAIN, selects source 0 and probes it.
  void ProbeWith(const std::string& config, const std::string& description = "Office") {
    // The log line is appended directly to `config`, so `config` must be empty or end in a
    // newline. "refuse_open=yes\n" becomes two settings; without the newline they would run
    // together.
    platform::twain::testing::AddVirtualSource(root_, "virtual", config + "log=probe.log\n");
    // Work the component posts is queued in posted_ and the fixture runs none of it, so what the
    // tests check has to be done by the time ProbeScanner returns.
    twain_ = std::make_unique<platform::twain::TwainComponent>(
        [this](std::function<void()> f) { posted_.push_back(std::move(f)); });
    // The order matters: library, then source manager, then the count. Exactly one source is
    // installed, which is what makes index 0 below valid.
    ASSERT_TRUE(twain_->LoadLibrary());
    ASSERT_TRUE(twain_->LoadSourceManager());
    ASSERT_EQ(twain_->SourceCount(), 1);
    // ProbeScanner takes the source from ScannerIndex and leaves its results in the same state_,
    // so the index has to be set before the probe.
    state_.ScannerIndex = 0;
    state_.ServerDescription = description;
    report_ = std::make_unique<CapabilityReport>(*twain_, state_);
    report_->ProbeScanner();
  }

  // What the source was told, one line each.
  Texts Log() const {
    // If the source never wrote its log, the stream fails to open, the loop does not run and the
    // result is an empty list. NoScannerSelectedProbesNothing relies on that.
    std::ifstream in(root_ / "twain_32" / "probe.log");
    Texts lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_;
  // Declared ahead of twain_, because members are destroyed in reverse order and the component's
  // callback pushes into this queue.
  std::deque<std::function<void()>> posted_;
  std::unique_ptr<platform::twain::TwainComponent> twain_;
  ServerState state_;
  std::unique_ptr<CapabilityReport> report_;
};

TEST_F(Probe, ReadsSizeThenSetsInchesThenListsResolutionsAndCloses) {
  ProbeWith(
      "physical_width=8.5\nphysical_height=11.75\nresolutions=range\n"
      "resolution_min=75\nresolution_max=600\nresolution_step=1\n");
  // Exact comparison works here: 8.5 and 11.75 are whole multiples of 1/65536, the smallest
  // fraction a TWAIN FIX32 can hold, so the conversion loses nothing.
  EXPECT_EQ(state_.PhysicalWidth, 8.5);
  EXPECT_EQ(state_.PhysicalHeight, 11.75);
  // With a step of 1 from 75 each standard resolution falls on a step, so the maximum alone ends
  // the list: 600 is in, 1200 is out.
  EXPECT_EQ(state_.Resolutions, (Texts{"75", "100", "150", "200", "300", "600"}));
  EXPECT_FALSE(twain_->Source(0)->IsOpen());
  // The order is the point. The size is read in whatever unit the source opened with, the units
  // are set next, and the resolutions are read after that, so that they come per inch. The close
  // at the end shows the probe does not keep the source.
  EXPECT_EQ(Log(),
            (Texts{"OPENDS", "GET ICAP_PHYSICALHEIGHT SUCCESS", "GET ICAP_PHYSICALWIDTH SUCCESS",
                   "SET ICAP_UNITS 0 SUCCESS", "GET ICAP_XRESOLUTION SUCCESS", "CLOSEDS"}));
  // The scanner member joins the description with the product name in parentheses. The numbers are
  // sent as quoted texts.
  EXPECT_EQ(report_->BuildParamsJson(),
            "{ \"res\":\"1\",\"scanner\":\"Office (Quillet Virtual Scanner)\",\"width\":\"8.5\","
            "\"height\":\"11.75\",\"resolutions\":[\"75\",\"100\",\"150\",\"200\",\"300\","
            "\"600\"]}");
}

struct ContainerCase {
  // Becomes the suffix of the test's name, so it has to be unique in the list and made of letters
  // and digits.
  const char* name;
  // Settings for the virtual source, one per line, each line ended by a newline because ProbeWith
  // appends its own.
  const char* config;
  const char* separator;
  Texts expected;
};

// Makes googletest show the case's name in a failure instead of the bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class ProbeContainers : public Probe, public testing::WithParamInterface<ContainerCase> {};

TEST_P(ProbeContainers, ListsWhatTheSourceOffers) {
  const ContainerCase& c = GetParam();
  // Has to come before the probe: the source's numbers are turned into texts, and a range's texts
  // back into numbers, while the probe runs.
  platform::locale::SetCurrentForTesting(Separator(c.separator));
  ProbeWith(c.config);
  EXPECT_EQ(state_.Resolutions, c.expected);
}

// The container decides the text. An enumeration is cut at the first comma, so 150 is listed as
// "150" under a decimal comma but as "150.0" under a dot, while an array or a single value keeps
// "150,0" whole. A range is turned into standard resolutions instead, so the separator leaves no
// trace: RangeUnderDecimalComma expects the same list as RangeStep50. A range that ends at 60
// misses the smallest entry, 75.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeContainers,
    testing::Values(
        // 75 - 50 is no multiple of 50.
        ContainerCase{"RangeStep50",
                      "resolution_min=50\nresolution_max=1200\nresolution_step=50\n",
                      ".",
                      {"100", "150", "200", "300", "600", "1200"}},
        ContainerCase{
            "RangeBelow75", "resolution_min=10\nresolution_max=60\nresolution_step=1\n", ".", {}},
        // A step of 0 offers nothing usable; start-up goes on.
        ContainerCase{"RangeStepZero",
                      "resolution_min=75\nresolution_max=1200\nresolution_step=0\n",
                      ".",
                      {}},
        ContainerCase{"RangeUnderDecimalComma",
                      "resolution_min=50\nresolution_max=1200\nresolution_step=50\n",
                      ",",
                      {"100", "150", "200", "300", "600", "1200"}},
        ContainerCase{"EnumerationDot",
                      "resolutions=enumeration\nresolution_list=150,300,300\n",
                      ".",
                      {"150.0", "300.0", "300.0"}},
        ContainerCase{"EnumerationComma",
                      "resolutions=enumeration\nresolution_list=150,300\n",
                      ",",
                      {"150", "300"}},
        ContainerCase{"ArrayKeepsFullText",
                      "resolutions=array\nresolution_list=150,300\n",
                      ",",
                      {"150,0", "300,0"}},
        ContainerCase{"OneValueKeepsFullText",
                      "resolutions=onevalue\nresolution_default=300\n",
                      ",",
                      {"300,0"}},
        ContainerCase{"RefusedRead", "refuse_get=ICAP_XRESOLUTION\n", ".", {}}),
    [](const testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.name); });

TEST_F(Probe, EmptyListIsAnEmptyArray) {
  ProbeWith("resolution_min=10\nresolution_max=60\nresolution_step=1\n");
  const std::string json = report_->BuildParamsJson();
  // Compares the tail alone, so the name and the size in front of it have no say in this test.
  EXPECT_EQ(json.substr(json.size() - std::string(",\"resolutions\":[]}").size()),
            ",\"resolutions\":[]}");
}

TEST_F(Probe, SizeInCentimetresWhenTheSourceOpensInThem) {
  ProbeWith("units_at_open=centimeters\nphysical_width=8.5\nphysical_height=11\n");
  // 8.5 * 2.54 is 21.59, which a FIX32 cannot hold exactly. Sending the expected value through the
  // same round trip gives the same rounding, so the comparison can be exact.
  const auto fix = [](double v) { return platform::twain::FromFix32(platform::twain::ToFix32(v)); };
  EXPECT_EQ(state_.PhysicalWidth, fix(8.5 * 2.54));
  EXPECT_EQ(state_.PhysicalHeight, fix(11 * 2.54));
  // The resolutions still come in dots per inch: the probe set inches before reading them.
  EXPECT_EQ(state_.Resolutions, (Texts{"75", "100", "150", "200", "300", "600", "1200"}));
}

TEST_F(Probe, SizeUsesTheLocaleSeparatorInTheReply) {
  // Set before the probe because it acts twice: it cuts the enumeration's "150,0" to "150" during
  // the probe, and it writes 11.75 as "11,75" when the reply is built.
  platform::locale::SetCurrentForTesting(Separator(","));
  ProbeWith(
      "physical_width=8.5\nphysical_height=11.75\nresolutions=enumeration\n"
      "resolution_list=150,300\n");
  EXPECT_EQ(report_->BuildParamsJson(),
            "{ \"res\":\"1\",\"scanner\":\"Office (Quillet Virtual Scanner)\",\"width\":\"8,5\","
            "\"height\":\"11,75\",\"resolutions\":[\"150\",\"300\"]}");
}

// Regression: description and product name went into the reply unescaped, so a quote in either
// broke the JSON.
TEST_F(Probe, DescriptionAndProductNameAreEscaped) {
  ProbeWith("product_name=Desk \"200\" \xC3\x9C\n",
            "Bob's \"front\" desk \xE2\x80\x94 Z\xC3\xBCrich");
  const std::string json = report_->BuildParamsJson();
  EXPECT_NE(json.find("\"scanner\":\"Bob's \\\"front\\\" desk \\u2014 Z\\u00FCrich "
                      "(Desk \\\"200\\\" \\u00DC)\""),
            std::string::npos)
      << json;
}

TEST_F(Probe, RefusedSizeReadLeavesZero) {
  // One refused read does not end the probe: the width keeps its 0, while the height and the
  // resolutions are still filled in.
  ProbeWith("refuse_get=ICAP_PHYSICALWIDTH\nphysical_height=11\n");
  EXPECT_EQ(state_.PhysicalWidth, 0);
  EXPECT_EQ(state_.PhysicalHeight, 11);
  EXPECT_FALSE(state_.Resolutions.empty());
}

TEST_F(Probe, SourceThatCannotBeOpenedLeavesEverythingEmpty) {
  // Nothing can be read from a source that does not open, so the state keeps its initial values
  // and the reply is still complete, with "0" for both sizes and an empty array.
  ProbeWith("refuse_open=yes\n");
  EXPECT_EQ(state_.PhysicalWidth, 0);
  EXPECT_EQ(state_.PhysicalHeight, 0);
  EXPECT_TRUE(state_.Resolutions.empty());
  EXPECT_EQ(report_->BuildParamsJson(),
            "{ \"res\":\"1\",\"scanner\":\"Office (Quillet Virtual Scanner)\",\"width\":\"0\","
            "\"height\":\"0\",\"resolutions\":[]}");
}

TEST_F(Probe, NoScannerSelectedProbesNothing) {
  // Set up by hand rather than through ProbeWith, which would select source 0 and probe it at
  // once.
  platform::twain::testing::AddVirtualSource(root_, "virtual", "log=probe.log\n");
  twain_ = std::make_unique<platform::twain::TwainComponent>(
      [this](std::function<void()> f) { posted_.push_back(std::move(f)); });
  ASSERT_TRUE(twain_->LoadLibrary());
  ASSERT_TRUE(twain_->LoadSourceManager());
  // One index below the first source and one past the single source at 0.
  for (int index : {-1, 5}) {
    state_.ScannerIndex = index;
    CapabilityReport report(*twain_, state_);
    report.ProbeScanner();
    Texts list;
    EXPECT_FALSE(report.ListCapabilityValues(ICAP_XRESOLUTION, list));
    EXPECT_TRUE(list.empty());
  }
  EXPECT_TRUE(state_.Resolutions.empty());
  EXPECT_EQ(state_.PhysicalWidth, 0);
  // Opening the source would have logged OPENDS, so an empty log shows it was not even opened.
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST_F(Probe, SourcesTellTheFeederAndDuplexAndLeaveAGlassOnlyReplyAsItWas) {
  struct Case {
    const char* config;
    // Feeder first, then duplex: {true, false} is a feeder that takes one side.
    ScannerSources sources;
    const char* field;  // what GETPAR carries before its closing brace
  };
  // The last two rows show what each refusal costs. Without an answer about the feeder the duplex
  // one does not count either; without an answer about duplex the feeder is still listed.
  const Case cases[] = {
      {"", {}, ""},
      {"feeder=simplex\n", {true, false}, R"(,"sources":["glass","feeder"])"},
      {"feeder=duplex\n", {true, true}, R"(,"sources":["glass","feeder","duplex"])"},
      // A source that will not say has the glass alone.
      {"feeder=duplex\nrefuse_get=CAP_AUTOFEED\n", {}, ""},
      {"feeder=duplex\nrefuse_get=CAP_DUPLEX\n", {true, false}, R"(,"sources":["glass","feeder"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Each round installs the source again under the same name and loads a new component, and
    // ProbeWith's count of one source still has to hold.
    ProbeWith(std::string("resolutions=onevalue\nresolution_default=300\n") + c.config);
    // state_ lives through all rounds. Without this reset the feeder found in one round would
    // already be in the next round's glass_only reply.
    state_.Sources = {};
    const std::string glass_only = report_->BuildParamsJson();
    report_->ProbeSources();
    EXPECT_EQ(state_.Sources, c.sources);
    std::string want = glass_only;
    // Inserts ahead of the final brace: a reply ending in "]}" then ends in
    // "],\"sources\":[...]}". An empty field leaves the reply unchanged, which is what a
    // glass-only source must produce.
    want.insert(want.size() - 1, c.field);
    EXPECT_EQ(report_->BuildParamsJson(), want);
    EXPECT_FALSE(twain_->Source(0)->IsOpen());
  }
}

}  // namespace
}  // namespace quillet
