/*
 * Checks the eSCL documents in both directions: capabilities and status are built from plain
 * structs, loaded back with pugixml and queried by XPath, and scan settings sent by a client are
 * parsed into a result that holds either settings or an error. Splitting request paths into routes
 * is tested too. Offered() is the common starting point: the parser takes it as the limits to
 * check a request against, and the feeder tests switch feeder fields on in copies of it. Nothing
 * is shared between tests but constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "service/escl/escl_documents.h"

namespace quillet::escl {
namespace {

// A platen of 8.5 by 11.69 inches in units of 1/300 inch (8.5 × 300 = 2550, 11.69 × 300 = 3507),
// with the feeder fields left at their defaults. The expected regions and refusals below are
// worked out from these numbers, so a change here must be carried into them.
ScannerInfo Offered() {
  ScannerInfo info;
  info.make_and_model = "Desk <200> & Co";
  info.serial_number = "1234";
  info.uuid = "0f1e2d3c-4b5a-8978-8695-a4b3c2d1e0f0";
  info.admin_uri = "http://scan.local:8001/";
  info.max_width = 2550;
  info.max_height = 3507;
  info.resolutions = {75, 150, 300, 600};
  return info;
}

// The text of the matching elements in document order. An element without text adds an empty
// string instead of being skipped, so the length of the result is the number of matches. pugixml
// does not resolve namespaces: a prefix in the path has to be spelled as it is in the document.
std::vector<std::string> Texts(const pugi::xml_document& doc, const char* xpath) {
  std::vector<std::string> out;
  for (const pugi::xpath_node& n : doc.select_nodes(xpath)) out.push_back(n.node().child_value());
  return out;
}

// Element names are compared together with their prefix, so output with other prefixes bound to
// the same namespaces would fail here. A missing child reads as an empty string and therefore
// fails its comparison as well.
TEST(Capabilities, CarryTheScannerWithLiteralPrefixesAndDiscreteResolutions) {
  const std::string xml = BuildScannerCapabilities(Offered());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  const pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "scan:ScannerCapabilities");
  EXPECT_STREQ(root.attribute("xmlns:pwg").value(), "http://www.pwg.org/schemas/2010/12/sm");
  EXPECT_STREQ(root.attribute("xmlns:scan").value(),
               "http://schemas.hp.com/imaging/escl/2011/05/03");
  EXPECT_STREQ(root.child_value("pwg:Version"), "2.0");
  // Comes back intact only if the builder escaped the angle brackets and the ampersand; otherwise
  // the parse above fails or the text differs.
  EXPECT_STREQ(root.child_value("pwg:MakeAndModel"), "Desk <200> & Co");
  EXPECT_STREQ(root.child_value("pwg:SerialNumber"), "1234");
  EXPECT_STREQ(root.child_value("scan:UUID"), "0f1e2d3c-4b5a-8978-8695-a4b3c2d1e0f0");
  EXPECT_STREQ(root.child_value("scan:AdminURI"), "http://scan.local:8001/");
  const pugi::xml_node caps = root.child("scan:Platen").child("scan:PlatenInputCaps");
  EXPECT_STREQ(caps.child_value("scan:MaxWidth"), "2550");
  EXPECT_STREQ(caps.child_value("scan:MaxHeight"), "3507");
  EXPECT_STREQ(caps.child_value("scan:MinWidth"), "16");
  // Searched for in the whole document, so the exact lists below also show that modes and formats
  // are not repeated in a second profile.
  const char* profile = "//scan:SettingProfiles/scan:SettingProfile";
  EXPECT_EQ(Texts(doc, (std::string(profile) + "/scan:ColorModes/scan:ColorMode").c_str()),
            (std::vector<std::string>{"RGB24", "Grayscale8"}));
  const std::vector<std::string> formats{"image/jpeg", "application/pdf"};
  EXPECT_EQ(Texts(doc, "//scan:DocumentFormats/pwg:DocumentFormat"), formats);
  EXPECT_EQ(Texts(doc, "//scan:DocumentFormats/scan:DocumentFormatExt"), formats);
  EXPECT_EQ(Texts(doc, "//scan:DiscreteResolution/scan:XResolution"),
            (std::vector<std::string>{"75", "150", "300", "600"}));
  EXPECT_EQ(Texts(doc, "//scan:DiscreteResolution/scan:YResolution"),
            (std::vector<std::string>{"75", "150", "300", "600"}));
  // A range would invite values between the listed ones, which ParseScanSettings refuses, such as
  // 200 in the table below.
  EXPECT_TRUE(doc.select_nodes("//scan:ResolutionRange").empty());
  EXPECT_FALSE(Texts(doc, "//scan:SupportedIntents/scan:Intent").empty());
}

TEST(Capabilities, ResolutionsFromTheReportTextsAreWholeAndUnique) {
  platform::locale::FormatSettings comma;
  comma.decimal_separator = ",";
  // "150.0" counts as whole and gives 150, "300" and "300.0" fall together into one entry, and
  // "x", "72.5" and the empty text are dropped without an error.
  EXPECT_EQ(DiscreteResolutions({"150.0", "300", "300.0", "x", "72.5", ""}, {}),
            (std::vector<int>{150, 300}));
  // The decimal separator comes from the format settings passed in: with a comma, "300,0" is the
  // whole number 300.
  EXPECT_EQ(DiscreteResolutions({"150", "300,0"}, comma), (std::vector<int>{150, 300}));
  EXPECT_EQ(ThreeHundredths(8.5), 2550);
  EXPECT_EQ(ThreeHundredths(11.69), 3507);
  // A negative length becomes 0 rather than a negative size.
  EXPECT_EQ(ThreeHundredths(-1), 0);
}

TEST(Status, ListsTheJobsWithTheirStateAndReason) {
  // Filled by position: id, age, images completed, images still to transfer, state, reason. The
  // job u1 is thus 12 old with one image completed and none left to fetch.
  JobInfo done{"u1", 12, 1, 0, JobState::kCompleted, "JobCompletedSuccessfully"};
  JobInfo failed{"u2", 3, 0, 0, JobState::kAborted, "AbortedBySystem"};
  // The scanner's state follows the first argument and not the jobs: both have ended here, yet the
  // document says Processing.
  const std::string xml = BuildScannerStatus(true, {done, failed});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  EXPECT_STREQ(doc.document_element().name(), "scan:ScannerStatus");
  EXPECT_EQ(Texts(doc, "/scan:ScannerStatus/pwg:State"), std::vector<std::string>{"Processing"});
  // The URI is a path made from the job's id, in the shape that RouteFor takes apart again, and
  // the jobs keep the order in which they were passed.
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/pwg:JobUri"),
            (std::vector<std::string>{"/eSCL/ScanJobs/u1", "/eSCL/ScanJobs/u2"}));
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/pwg:JobUuid"), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/scan:Age"), (std::vector<std::string>{"12", "3"}));
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/pwg:ImagesCompleted"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/pwg:ImagesToTransfer"),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Texts(doc, "//scan:JobInfo/pwg:JobState"),
            (std::vector<std::string>{"Completed", "Aborted"}));
  EXPECT_EQ(Texts(doc, "//pwg:JobStateReasons/pwg:JobStateReason"),
            (std::vector<std::string>{"JobCompletedSuccessfully", "AbortedBySystem"}));
  const std::string idle = BuildScannerStatus(false, {});
  EXPECT_NE(idle.find("<pwg:State>Idle</pwg:State>"), std::string::npos) << idle;
}

constexpr char kHead[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">)";
constexpr char kTail[] = "</scan:ScanSettings>";

// The inner text goes in as it stands, unescaped, so it must be well-formed XML using the two
// prefixes that kHead declares.
std::string Settings(const std::string& inner) { return kHead + inner + kTail; }

// In units of 1/300 inch: 2 by 1 inches, starting 0.1 inch from the left and 0.2 inch from the
// top.
const std::string kRegion =
    "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
    "</pwg:ContentRegionUnits><pwg:XOffset>30</pwg:XOffset><pwg:YOffset>60</pwg:YOffset>"
    "<pwg:Width>600</pwg:Width><pwg:Height>300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";

struct SettingsCase {
  const char* name;
  std::string body;
  std::optional<ScanSettings> expected;  // nothing: refused
};

// Found by GoogleTest through argument-dependent lookup; without it a failing parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsParse : public testing::TestWithParam<SettingsCase> {};

// A refusal must also say why, so an empty error fails the case. Accepted settings are compared as
// a whole, which catches a field that changed unasked.
TEST_P(SettingsParse, ReadsOrRefuses) {
  const SettingsCase& c = GetParam();
  const SettingsResult r = ParseScanSettings(c.body, Offered());
  if (!c.expected) {
    EXPECT_FALSE(r.settings) << c.name;
    EXPECT_FALSE(r.error.empty());
    return;
  }
  ASSERT_TRUE(r.settings) << c.name << ": " << r.error;
  EXPECT_EQ(*r.settings, *c.expected) << c.name;
}

// Order of the values: left, top, width, height, grey, resolution, PDF. What a request leaves out
// falls back to these.
const ScanSettings kWhole{0, 0, 2550, 3507, false, 300, false};

// Elements are matched by local name whatever their prefix, and blanks around a number are
// ignored. In the region past the edge, 2550 − 2500 leaves a width of 50, the missing top is 0 and
// 9999 is cut to 3507. A top of 3507 leaves no row at all, so it is refused instead of cut. The
// tests are named by index because GoogleTest accepts only letters, digits and underscores there,
// and the case names contain blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsParse,
    testing::Values(
        SettingsCase{"empty settings: whole platen, colour, JPEG, 300", Settings(""), kWhole},
        SettingsCase{
            "a full request",
            Settings("<pwg:Version>2.0</pwg:Version><scan:Intent>Photo</scan:Intent>" + kRegion +
                     "<pwg:InputSource>Platen</pwg:InputSource>"
                     "<scan:ColorMode>Grayscale8</scan:ColorMode>"
                     "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
                     "<scan:XResolution>150</scan:XResolution>"
                     "<scan:YResolution>150</scan:YResolution>"),
            ScanSettings{30, 60, 600, 300, true, 150, true}},
        SettingsCase{
            "any prefix, or none",
            R"(<e:ScanSettings xmlns:e="urn:x" xmlns:p="urn:y"><p:XResolution> 75 </p:XResolution><YResolution>75</YResolution><e:ColorMode>RGB24</e:ColorMode></e:ScanSettings>)",
            ScanSettings{0, 0, 2550, 3507, false, 75, false}},
        SettingsCase{"the extended format wins",
                     Settings("<pwg:DocumentFormat>application/octet-stream</pwg:DocumentFormat>"
                              "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"),
                     ScanSettings{0, 0, 2550, 3507, false, 300, true}},
        SettingsCase{"a region past the platen is cut at its edge",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>2500</pwg:XOffset>"
                              "<pwg:Width>2550</pwg:Width><pwg:Height>9999</pwg:Height>"
                              "</pwg:ScanRegion></pwg:ScanRegions>"),
                     ScanSettings{2500, 0, 50, 3507, false, 300, false}},
        SettingsCase{"not XML", "<scan:ScanSettings><unclosed>", std::nullopt},
        SettingsCase{"another document", "<scan:ScannerStatus/>", std::nullopt},
        SettingsCase{"the feeder", Settings("<pwg:InputSource>Feeder</pwg:InputSource>"),
                     std::nullopt},
        SettingsCase{"black and white", Settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"),
                     std::nullopt},
        SettingsCase{"TIFF", Settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"),
                     std::nullopt},
        SettingsCase{"a resolution not offered",
                     Settings("<scan:XResolution>200</scan:XResolution>"
                              "<scan:YResolution>200</scan:YResolution>"),
                     std::nullopt},
        SettingsCase{"X and Y differ",
                     Settings("<scan:XResolution>150</scan:XResolution>"
                              "<scan:YResolution>300</scan:YResolution>"),
                     std::nullopt},
        SettingsCase{"a negative offset",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:XOffset>-1</pwg:XOffset>"
                              "</pwg:ScanRegion></pwg:ScanRegions>"),
                     std::nullopt},
        SettingsCase{"starting outside the platen",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:YOffset>3507</pwg:YOffset>"
                              "</pwg:ScanRegion></pwg:ScanRegions>"),
                     std::nullopt},
        SettingsCase{"an empty region",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>0</pwg:Width>"
                              "</pwg:ScanRegion></pwg:ScanRegions>"),
                     std::nullopt},
        SettingsCase{"other units",
                     Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>"
                              "escl:Millimeters</pwg:ContentRegionUnits></pwg:ScanRegion>"
                              "</pwg:ScanRegions>"),
                     std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RouteFor, TakesThePathsApart) {
  EXPECT_EQ(RouteFor("/eSCL/ScannerCapabilities").kind, Route::kCapabilities);
  EXPECT_EQ(RouteFor("/eSCL/ScannerStatus").kind, Route::kStatus);
  EXPECT_EQ(RouteFor("/eSCL/ScanJobs").kind, Route::kScanJobs);
  // The id is taken from the path without asking whether such a job exists; "ab-12" is not even a
  // UUID.
  EXPECT_EQ(RouteFor("/eSCL/ScanJobs/ab-12"), (Route{Route::kJob, "ab-12"}));
  EXPECT_EQ(RouteFor("/eSCL/ScanJobs/ab-12/NextDocument"), (Route{Route::kNextDocument, "ab-12"}));
  EXPECT_EQ(RouteFor("/eSCL/icon-256.png"), (Route{Route::kIcon, "", 256}));
  // The whole path has to match: a trailing slash, different case, an extra segment or an icon
  // size that is not served gives kNone.
  for (const char* other :
       {"/eSCL", "/eSCL/", "/eSCL/ScanJobs/", "/eSCL/ScanJobs/a/b", "/eSCL/ScanJobs/../x",
        "/eSCL/ScanJobs/a/NextDocument/x", "/eSCL/scannerstatus", "/eSCL/ScannerStatus/",
        "/eSCL/icon-64.png", "/eSCL/icon-128.png/x"}) {
    EXPECT_EQ(RouteFor(other).kind, Route::kNone) << other;
  }
}

}  // namespace
}  // namespace quillet::escl

namespace quillet::escl {
namespace {

// Registered as SettingsParse, while the table's tests run as Cases/SettingsParse, so a filter on
// one name does not select the other.
TEST(SettingsParse, TheFeederAndDuplexWhereOffered) {
  ScannerInfo simplex = Offered();
  simplex.adf = true;
  ScannerInfo duplex = simplex;
  duplex.adf_duplex = true;
  struct Case {
    const char* name;
    // Refers to the two locals above, which must outlive the table.
    const ScannerInfo& offered;
    std::string inner;
    bool taken, feeder, both_sides;
  };
  // Feeder needs adf, and Duplex with it needs adf_duplex or the request is refused. With the
  // platen, Duplex is ignored and the request still accepted. For refused cases the last two
  // values are not looked at.
  const Case cases[] = {
      {"feeder", simplex, "<pwg:InputSource>Feeder</pwg:InputSource>", true, true, false},
      {"duplex feeder", duplex,
       "<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>true</scan:Duplex>", true, true,
       true},
      {"duplex false", duplex,
       "<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>false</scan:Duplex>", true, true,
       false},
      {"duplex on a simplex feeder", simplex,
       "<pwg:InputSource>Feeder</pwg:InputSource><scan:Duplex>true</scan:Duplex>", false, false,
       false},
      // Duplex on the glass is one side of one sheet.
      {"duplex on the platen", duplex,
       "<pwg:InputSource>Platen</pwg:InputSource><scan:Duplex>true</scan:Duplex>", true, false,
       false},
      {"camera", duplex, "<pwg:InputSource>Camera</pwg:InputSource>", false, false, false},
  };
  for (const Case& c : cases) {
    const SettingsResult r = ParseScanSettings(Settings(c.inner), c.offered);
    // Stops the test on a mismatch, since the lines after it dereference the settings.
    ASSERT_EQ(r.settings.has_value(), c.taken) << c.name << ": " << r.error;
    if (!r.settings) continue;
    EXPECT_EQ(r.settings->feeder, c.feeder) << c.name;
    EXPECT_EQ(r.settings->duplex, c.both_sides) << c.name;
  }
}

TEST(Capabilities, TheFeederBesideThePlatenWithTheSameSettings) {
  ScannerInfo info = Offered();
  // Searches the raw text, so no element or value containing "Adf" may appear for a scanner
  // without a feeder.
  EXPECT_EQ(BuildScannerCapabilities(info).find("Adf"), std::string::npos);
  info.adf = true;
  pugi::xml_document simplex;
  ASSERT_TRUE(simplex.load_string(BuildScannerCapabilities(info).c_str()));
  // The feeder reports the platen's width, 2550, as it has no size of its own in the struct filled
  // here.
  EXPECT_EQ(Texts(simplex, "//scan:Adf/scan:AdfSimplexInputCaps/scan:MaxWidth"),
            std::vector<std::string>{"2550"});
  EXPECT_TRUE(Texts(simplex, "//scan:AdfDuplexInputCaps/scan:MaxWidth").empty());
  EXPECT_TRUE(Texts(simplex, "//scan:AdfOption").empty());
  info.adf_duplex = true;
  pugi::xml_document duplex;
  ASSERT_TRUE(duplex.load_string(BuildScannerCapabilities(info).c_str()));
  // Compares two lists from the same document, so the resolutions need not be repeated here.
  EXPECT_EQ(Texts(duplex, "//scan:AdfDuplexInputCaps//scan:XResolution"),
            Texts(duplex, "//scan:PlatenInputCaps//scan:XResolution"));
  EXPECT_EQ(Texts(duplex, "//scan:AdfOptions/scan:AdfOption"), std::vector<std::string>{"Duplex"});
  pugi::xml_document status;
  // The optional third argument is written out as the feeder's state; when it is left out, as in
  // the last document below, the element is missing altogether.
  ASSERT_TRUE(status.load_string(BuildScannerStatus(false, {}, "ScannerAdfJam").c_str()));
  EXPECT_EQ(Texts(status, "/scan:ScannerStatus/scan:AdfState"),
            std::vector<std::string>{"ScannerAdfJam"});
  pugi::xml_document glass;
  ASSERT_TRUE(glass.load_string(BuildScannerStatus(false, {}).c_str()));
  EXPECT_TRUE(Texts(glass, "//scan:AdfState").empty());
}

}  // namespace
}  // namespace quillet::escl
