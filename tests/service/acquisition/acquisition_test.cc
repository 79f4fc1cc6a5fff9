#include "service/acquisition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/date_time.h"
#include "platform/locale/format_settings.h"
#include "platform/twain/component.h"
#include "platform/twain/testing/machine_setup.h"
#include "service/main_loop.h"
#include "service/scan_session.h"
#include "service/server_state.h"
#include "tests/support/jpeg_header.h"
#include "tests/support/temp_root.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using platform::twain::CapabilityValue;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

testing::JpegHeader JpegOf(const fs::path& p) {
  const std::vector<std::uint8_t> bytes = ReadBytes(p);
  return testing::ReadJpegHeader(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// ---- The pure rules ----

TEST(ModeRule, GreyIsEightBitGreyColourIsRgb) {
  EXPECT_EQ(ModeRule(ColourMode::kGrey), (ModeSettings{8, 1}));
  EXPECT_EQ(ModeRule(ColourMode::kColour), (ModeSettings{24, 2}));
}

TEST(FrameRule, WiaSourcesGetOriginAndSize) {
  struct Case {
    const char* family;
    const char* name;
    bool wia;
  };
  const Case cases[] = {
      {"WIA", "Scanner", true},
      {"Wia Devices", "Scanner", true},
      {"Virtual Scanner", "wia-HP", true},
      {"Virtual Scanner", "Quillet", false},
      {"W I A", "W-I-A", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWiaSource(c.family, c.name), c.wia) << c.family << " / " << c.name;
  }
  const FrameInches area{1, 2, 5, 8};
  EXPECT_EQ(FrameRule(true, area), (FrameInches{1, 2, 4, 6}));
  EXPECT_EQ(FrameRule(false, area), (FrameInches{1, 2, 5, 8}));
}

TEST(OffersJfif, OnlyAnEnumerationListingJfif) {
  auto value = [](std::uint16_t container, std::vector<std::string> items) {
    CapabilityValue v;
    v.container = container;
    v.items = std::move(items);
    return v;
  };
  EXPECT_TRUE(OffersJfif(value(4, {"2", "4"})));
  EXPECT_TRUE(OffersJfif(value(4, {"4"})));
  EXPECT_FALSE(OffersJfif(value(4, {"2"})));
  EXPECT_FALSE(OffersJfif(value(5, {"4"})));  // a one-value, even of JFIF
  EXPECT_FALSE(OffersJfif(value(3, {"4"})));  // an array
  EXPECT_FALSE(OffersJfif(value(6, {})));
}

// ---- Against the virtual scanner ----

// A machine with TWAIN and one virtual scanner, the service's pieces wired as the host wires
// them, all on the test thread, which owns the component and pumps the main loop.
class AcquisitionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::locale::SetCurrentForTesting({}); }

  void Start(const std::string& config) {
    platform::twain::testing::InstallManager(root_.root());
    platform::twain::testing::AddVirtualSource(root_.root(), "a", config + "\nlog=a.log\n");
    fs::create_directories(root_.program_folder() / "docroot" / "tmp");
    fs::create_directories(root_.program_folder() / "docroot" / "temp");
    loop_ = std::make_unique<MainLoop>("QuilletServer");
    twain_ = std::make_unique<platform::twain::TwainComponent>(
        [this](std::function<void()> fn) { loop_->Post(std::move(fn)); });
    ASSERT_TRUE(twain_->LoadLibrary());
    ASSERT_TRUE(twain_->LoadSourceManager());
    ASSERT_EQ(twain_->SourceCount(), 1);
    state_.ScannerIndex = 0;
    session_ = std::make_unique<ScanSession>(
        *loop_,
        [this](double scan_id, const ScanRequest& request) {
          acquisition_->StartScan(scan_id, request);
        },
        [this](std::string_view line) { service_log_.emplace_back(line); });
    acquisition_ = std::make_unique<Acquisition>(
        *twain_, state_, *session_, ImageFolders(root_.program_folder()),
        [this](std::string_view line) { service_log_.emplace_back(line); });
  }

  void TearDown() override {
    acquisition_.reset();
    session_.reset();
    twain_.reset();
    loop_.reset();
  }

  // STARTSCAN, then Timer1 as the loop would fire it.
  void Scan(const std::string& query) {
    ASSERT_TRUE(session_->CommandStartScan(query, "127.0.0.1"));
    session_->Timer1Timer();
  }

  // Runs the main loop until the source has been disabled or closed after its transfers.
  bool PumpUntilTransfersEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : SourceLog()) {
        if (line == "DISABLEDS" || line == "CLOSEDS") return true;
      }
      loop_->context().run_one_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs the main loop until the source has been disabled `times` times in all.
  bool PumpUntilDisabled(int times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count("DISABLEDS") >= times) return true;
      loop_->context().run_one_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int Count(const std::string& source_line) const {
    int n = 0;
    for (const std::string& line : SourceLog()) n += line == source_line;
    return n;
  }

  std::vector<std::string> SourceLog() const {
    return Lines(ReadText(root_.root() / "twain_32" / "a.log"));
  }
  // The lines of what the source was told to set, in order.
  std::vector<std::string> Settings() const {
    std::vector<std::string> out;
    for (const std::string& line : SourceLog()) {
      if (line.starts_with("SET ") || line.starts_with("IMAGELAYOUT") ||
          line.starts_with("ENABLEDS") || line.starts_with("SETUPFILEXFER")) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::string Id() const { return session_->ScanIdText(); }
  // The name of the current scan's image (without ".jpg"): its id, "-" and 32 hex digits.
  std::string ImageName(const std::string& id) const {
    const std::string name = fs::path(session_->Snapshot().ImageFilePath).stem().string();
    EXPECT_TRUE(std::regex_match(
        name, std::regex(std::regex_replace(id, std::regex(R"(\.)"), R"(\.)") + "-[0-9a-f]{32}")))
        << name;
    return name;
  }
  fs::path Docroot() const { return root_.program_folder() / "docroot"; }
  std::string EventLog() const { return ReadText(root_.root() / "eventlog" / "Application.log"); }
  std::vector<fs::path> Files(const std::string& sub) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Docroot() / sub)) out.push_back(e.path());
    return out;
  }

  testing::TempRoot root_;
  ServerState state_;
  std::vector<std::string> service_log_;
  std::unique_ptr<MainLoop> loop_;
  std::unique_ptr<platform::twain::TwainComponent> twain_;
  std::unique_ptr<ScanSession> session_;
  std::unique_ptr<Acquisition> acquisition_;
};

TEST_F(AcquisitionTest, ConfiguresTheSourceInOrderAndEnablesItWithoutUi) {
  Start("");
  Scan("STARTSCAN;75;1|2|5|8;COLOR");
  const std::vector<std::string> want = {
      "SET ICAP_XFERMECH 1 SUCCESS",
      "SET ICAP_BITDEPTH 24 SUCCESS",
      "SET ICAP_PIXELTYPE 2 SUCCESS",
      "SET ICAP_UNITS 0 SUCCESS",
      "SET ICAP_XRESOLUTION 75.0 SUCCESS",
      "SET ICAP_YRESOLUTION 75.0 SUCCESS",
      "SET CAP_INDICATORS 0 SUCCESS",
      "IMAGELAYOUT 1.0 2.0 5.0 8.0 SUCCESS",
      "ENABLEDS 0 0 SUCCESS",
  };
  EXPECT_EQ(Settings(), want);
  EXPECT_FALSE(session_->Snapshot().ScanFailed);
  EXPECT_TRUE(service_log_.size() == 1) << "only the accepted line, no native-mode line";
}

TEST_F(AcquisitionTest, ModeFrameAndTransferRulesReachTheSource) {
  struct Case {
    const char* name;
    const char* config;
    const char* query;
    std::vector<std::string> expected;  // lines that must appear among the settings
    bool native_line;
  };
  const Case cases[] = {
      {"grey",
       "",
       "STARTSCAN;75;1|2|5|8;ff",
       {"SET ICAP_BITDEPTH 8 SUCCESS", "SET ICAP_PIXELTYPE 1 SUCCESS"},
       false},
      {"WIA family",
       "product_family=WIA Virtual",
       "STARTSCAN;75;1|2|5|8;COLOR",
       {"IMAGELAYOUT 1.0 2.0 4.0 6.0 SUCCESS"},
       false},
      {"wia in the name",
       "product_name=Acme wia 3000",
       "STARTSCAN;75;1|2|5|8;COLOR",
       {"IMAGELAYOUT 1.0 2.0 4.0 6.0 SUCCESS"},
       false},
      {"file transfer refused",
       "file_transfer=no",
       "STARTSCAN;75;1|2|5|8;COLOR",
       {"SET ICAP_XFERMECH 1 FAILURE", "SET ICAP_XFERMECH 0 SUCCESS"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(root_.root() / "twain_32");
    service_log_.clear();
    Start(c.config);
    Scan(c.query);
    const std::vector<std::string> settings = Settings();
    for (const std::string& line : c.expected) {
      EXPECT_NE(std::find(settings.begin(), settings.end(), line), settings.end())
          << line << " not among:\n"
          << ::testing::PrintToString(settings);
    }
    const bool native_logged = std::find(service_log_.begin(), service_log_.end(),
                                         "Native mode - slow!!") != service_log_.end();
    EXPECT_EQ(native_logged, c.native_line);
  }
}

TEST_F(AcquisitionTest, FileTransferAsBmpIsFinishedToJpegWithTheResolution) {
  Start("");
  Scan("STARTSCAN;75;1|2|5|8;COLOR");
  ASSERT_TRUE(PumpUntilTransfersEnd());
  const std::string id = Id();
  const std::string name = ImageName(id);
  const SessionRecord r = session_->Snapshot();
  EXPECT_TRUE(r.ImageReady);
  EXPECT_FALSE(r.ScanFailed);
  EXPECT_EQ(r.ImageUrlPath, "tmp/" + name + ".jpg");
  EXPECT_EQ(r.ImageFilePath, (Docroot() / "tmp" / (name + ".jpg")).string());
  EXPECT_TRUE(session_->Timer2Armed());
  EXPECT_EQ(Files("tmp"), std::vector<fs::path>{Docroot() / "tmp" / (name + ".jpg")});
  const testing::JpegHeader info = JpegOf(r.ImageFilePath);
  EXPECT_EQ(info.width, 300);
  EXPECT_EQ(info.height, 450);
  EXPECT_EQ(info.components, 3);
  EXPECT_EQ(info.density_unit, 1);
  EXPECT_EQ(info.x_density, 75);
  EXPECT_EQ(info.y_density, 75);
  const auto settings = Settings();
  EXPECT_NE(std::find(settings.begin(), settings.end(),
                      "SETUPFILEXFER 2 " + (Docroot() / "tmp" / (name + ".bmp.part")).string()),
            settings.end());
  EXPECT_EQ(session_->CommandGetImage("GETIMAGE;" + id, "127.0.0.1"),
            R"({"res":"1","error":"Complete","src":"tmp/)" + name + R"(.jpg"})");
}

// JFIF offered in an enumeration: the source writes the JPEG itself and nothing is finished. As
// a one-value, even of JFIF, BMP is asked for and finished.
TEST_F(AcquisitionTest, JfifOnlyFromAnEnumeration) {
  struct Case {
    const char* config;
    int format;
    const char* ext;
    bool ours;  // finished here (density = the resolution) or the source's own JPEG
  };
  const Case cases[] = {
      {"jfif=yes\nfile_formats=enumeration", 4, ".jpg", false},
      {"jfif=yes\nfile_formats=onevalue", 2, ".bmp", true},
      {"jfif=no\nfile_formats=enumeration", 2, ".bmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TearDown();
    fs::remove_all(root_.root() / "twain_32");
    fs::remove_all(Docroot());
    Start(c.config);
    Scan("STARTSCAN;75;0|0|2|2;COLOR");
    ASSERT_TRUE(PumpUntilTransfersEnd());
    const std::string id = Id();
    const std::string name = ImageName(id);
    const fs::path asked = Docroot() / "tmp" / (name + c.ext + ".part");
    const auto settings = Settings();
    EXPECT_NE(std::find(settings.begin(), settings.end(),
                        "SETUPFILEXFER " + std::to_string(c.format) + " " + asked.string()),
              settings.end())
        << ::testing::PrintToString(settings);
    EXPECT_EQ(acquisition_->TransferFormat(), c.format);
    const SessionRecord r = session_->Snapshot();
    ASSERT_TRUE(r.ImageReady);
    EXPECT_EQ(r.ImageUrlPath, "tmp/" + name + ".jpg");
    EXPECT_EQ(Files("tmp"), std::vector<fs::path>{Docroot() / "tmp" / (name + ".jpg")});
    const testing::JpegHeader info = JpegOf(Docroot() / "tmp" / (name + ".jpg"));
    EXPECT_EQ(info.width, 150);
    if (c.ours) {
      EXPECT_EQ(info.density_unit, 1);
      EXPECT_EQ(info.x_density, 75);
    }
  }
}

TEST_F(AcquisitionTest, NativeTransferIsSavedAndFinishedInTemp) {
  for (const char* mode : {"COLOR", "FF"}) {
    SCOPED_TRACE(mode);
    TearDown();
    fs::remove_all(root_.root() / "twain_32");
    fs::remove_all(Docroot());
    Start("file_transfer=no");
    Scan(std::string("STARTSCAN;75;0|0|2|1;") + mode);
    ASSERT_TRUE(PumpUntilTransfersEnd());
    const std::string id = Id();
    const std::string name = ImageName(id);
    const SessionRecord r = session_->Snapshot();
    ASSERT_TRUE(r.ImageReady);
    EXPECT_EQ(r.ImageUrlPath, "temp/" + name + ".jpg");
    EXPECT_EQ(r.ImageFilePath, (Docroot() / "temp" / (name + ".jpg")).string());
    EXPECT_EQ(Files("temp"), std::vector<fs::path>{Docroot() / "temp" / (name + ".jpg")});
    EXPECT_TRUE(Files("tmp").empty());
    const testing::JpegHeader info = JpegOf(r.ImageFilePath);
    EXPECT_EQ(info.width, 150);
    EXPECT_EQ(info.height, 75);
    EXPECT_EQ(info.components, 3);  // grey too
    EXPECT_EQ(info.x_density, 75);
  }
}

TEST_F(AcquisitionTest, RefusedValuesDoNotStopTheScan) {
  Start(
      "refuse_set=ICAP_XRESOLUTION,ICAP_YRESOLUTION,ICAP_BITDEPTH,CAP_INDICATORS\n"
      "refuse_layout=yes\nphysical_width=1\nphysical_height=1\nresolution_default=50");
  Scan("STARTSCAN;75;0|0|0.5|0.5;COLOR");
  ASSERT_TRUE(PumpUntilTransfersEnd());
  const SessionRecord r = session_->Snapshot();
  EXPECT_FALSE(r.ScanFailed);
  ASSERT_TRUE(r.ImageReady);
  // The source kept its own frame (the whole glass) and resolution.
  const testing::JpegHeader info = JpegOf(r.ImageFilePath);
  EXPECT_EQ(info.width, 50);
  EXPECT_EQ(info.height, 50);
  EXPECT_EQ(info.x_density, 75);  // the density is the one asked for
}

TEST_F(AcquisitionTest, SecondImageReplacesTheFirst) {
  Start("xfer_count=2");
  Scan("STARTSCAN;75;0|0|1|1;COLOR");
  ASSERT_TRUE(PumpUntilTransfersEnd());
  int transfers = 0;
  for (const std::string& line : SourceLog()) transfers += line.starts_with("XFER FILE");
  EXPECT_EQ(transfers, 2);
  const std::string id = Id();
  const std::string name = ImageName(id);
  EXPECT_TRUE(session_->Snapshot().ImageReady);
  EXPECT_EQ(Files("tmp"), std::vector<fs::path>{Docroot() / "tmp" / (name + ".jpg")});
}

// An eSCL job takes the scan's first image; a second one that the source delivers for the same
// scan belongs to nobody and is removed at once, leaving the job's file alone.
TEST_F(AcquisitionTest, ASecondImageAfterTheFirstWasTakenIsRemovedAtOnce) {
  Start("xfer_count=2");
  const fs::path escl_tmp = root_.program_folder() / "escl" / "tmp";
  fs::create_directories(escl_tmp);
  std::vector<ExternalScanEnd> ends;
  session_->SetExternalScanEnded([&](const ExternalScanEnd& e) { ends.push_back(e); });
  ScanRequest request;
  request.resolution = 75;
  request.frame.inches = FrameInches{0, 0, 1, 1};
  request.origin = ScanOrigin::kEscl;
  ASSERT_TRUE(session_->BeginExternalScan(request));
  session_->Timer1Timer();
  ASSERT_TRUE(PumpUntilTransfersEnd());
  int transfers = 0;
  for (const std::string& line : SourceLog()) transfers += line.starts_with("XFER FILE");
  ASSERT_EQ(transfers, 2);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_TRUE(ends[0].has_image);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(escl_tmp)) files.push_back(e.path());
  EXPECT_EQ(files, std::vector<fs::path>{fs::path(ends[0].image_file)});
  EXPECT_TRUE(Files("tmp").empty());
}

// Each way a scan can end without an image marks it failed, so that GETIMAGE answers error and
// ends the busy state instead of answering wait for ever.
TEST_F(AcquisitionTest, ScansThatEndWithoutAnImageAreFailed) {
  struct Case {
    const char* name;
    const char* config;
    const char* query;
    bool pump;                   // the source is enabled and its messages must be handled
    const char* service_line;    // a line the service log must show, or nullptr
    const char* event_log_text;  // text that must reach the event log, or nullptr
  };
  const Case cases[] = {
      {"transfer fails", "transfer=fail", "STARTSCAN;75;0|0|1|1;COLOR", true, "Scanner error !!",
       nullptr},
      {"source cancels", "transfer=cancel", "STARTSCAN;75;0|0|1|1;COLOR", true, nullptr, nullptr},
      {"source asks to be closed", "transfer=closereq", "STARTSCAN;75;0|0|1|1;COLOR", true, nullptr,
       nullptr},
      {"enabling refused", "refuse_enable=yes", "STARTSCAN;75;0|0|1|1;COLOR", false, nullptr,
       nullptr},
      {"source cannot be opened", "refuse_open=yes", "STARTSCAN;75;0|0|1|1;COLOR", false,
       "Native mode - slow!!", nullptr},
      {"area not a number", "", "STARTSCAN;75;0|0|A|1;COLOR", false, nullptr,
       "'A' is not a valid floating point value"},
      {"resolution out of range for the JPEG", "", "STARTSCAN;70000;0|0|1|1;COLOR", true, nullptr,
       "Range check error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(root_.root() / "twain_32");
    fs::remove_all(root_.root() / "eventlog");
    fs::remove_all(Docroot());
    service_log_.clear();
    Start(c.config);
    ASSERT_TRUE(session_->CommandStartScan(c.query, "127.0.0.1"));
    // Timer1 fires on the loop, whose guard sends an escaping error to the event log.
    loop_->RunGuarded([this] { session_->Timer1Timer(); });
    if (c.pump) {
      ASSERT_TRUE(PumpUntilTransfersEnd());
    }
    const SessionRecord r = session_->Snapshot();
    EXPECT_TRUE(r.ScanFailed);
    EXPECT_FALSE(r.ImageReady);
    EXPECT_FALSE(session_->Timer2Armed());
    if (c.service_line) {
      EXPECT_NE(std::find(service_log_.begin(), service_log_.end(), c.service_line),
                service_log_.end())
          << ::testing::PrintToString(service_log_);
    }
    if (c.event_log_text) {
      EXPECT_NE(EventLog().find(c.event_log_text), std::string::npos) << EventLog();
    }
    EXPECT_TRUE(Files("tmp").empty());
    EXPECT_TRUE(Files("temp").empty());
    const std::string id = Id();
    EXPECT_EQ(session_->CommandGetImage("GETIMAGE;" + id, "127.0.0.1"),
              R"({"res":"100","error":"Error...scanning is not complete..."})");
    EXPECT_FALSE(session_->Snapshot().ScanBusy);
  }
}

// The image of a scan that ended while its transfer was on its way (a service stop here) is
// nobody's: it is removed, the next scan's flags and watchdog stay as they are, and the next scan
// gets its own image, named after its own id and stamped with its own resolution.
TEST_F(AcquisitionTest, ImageOfAnEndedScanNeverBecomesTheCurrentScans) {
  Start("");
  Scan("STARTSCAN;150;0|0|2|2;COLOR");
  const std::string ended = Id();
  session_->ClearBusy();
  ASSERT_TRUE(session_->CommandStartScan("STARTSCAN;75;0|0|1|1;FF", "127.0.0.1"));
  session_->Timer1().Disarm();  // its start is run below, after the old transfer
  const std::string current = Id();
  ASSERT_NE(ended, current);
  ASSERT_TRUE(PumpUntilDisabled(1));
  SessionRecord r = session_->Snapshot();
  EXPECT_FALSE(r.ImageReady);
  EXPECT_FALSE(r.ScanFailed);
  EXPECT_FALSE(session_->Timer2Armed());
  EXPECT_TRUE(Files("tmp").empty());
  EXPECT_EQ(session_->CommandGetImage("GETIMAGE;" + current, "127.0.0.1"),
            R"({"res":"0","error":"Wait...scanning is not complete..."})");

  session_->Timer1Timer();
  ASSERT_TRUE(PumpUntilDisabled(2));
  r = session_->Snapshot();
  ASSERT_TRUE(r.ImageReady);
  const std::string name = ImageName(current);
  EXPECT_EQ(r.ImageUrlPath, "tmp/" + name + ".jpg");
  EXPECT_EQ(Files("tmp"), std::vector<fs::path>{Docroot() / "tmp" / (name + ".jpg")});
  const testing::JpegHeader info = JpegOf(r.ImageFilePath);
  EXPECT_EQ(info.width, 75);
  EXPECT_EQ(info.height, 75);
  EXPECT_EQ(info.x_density, 75);
}

// A source that says nothing holds its acquisition open: STARTTRANS ends it (the source is
// disabled, the scan answers error), and the next scan starts on a free source. A scan accepted
// while an older one still waits ends the older acquisition before it enables the source.
TEST_F(AcquisitionTest, StartTransEndsARunningAcquisition) {
  Start("transfer=silent");
  Scan("STARTSCAN;75;0|0|1|1;COLOR");
  const std::string first = Id();
  session_->SetEndAcquisition([this](double id) { acquisition_->EndAcquisition(id); });
  session_->CommandStartTrans("STARTTRANS", "127.0.0.1");
  loop_->context().poll();
  EXPECT_EQ(Count("DISABLEDS"), 1);
  EXPECT_EQ(session_->CommandGetImage("GETIMAGE;" + first, "127.0.0.1"),
            R"({"res":"100","error":"Error...scanning is not complete..."})");

  Scan("STARTSCAN;75;0|0|1|1;COLOR");
  EXPECT_EQ(Count("ENABLEDS 0 0 SUCCESS"), 2);
  session_->ClearBusy();  // ended without STARTTRANS: its acquisition still runs
  Scan("STARTSCAN;75;0|0|1|1;COLOR");
  const std::vector<std::string> log = SourceLog();
  const auto last_enable = std::find(log.rbegin(), log.rend(), "ENABLEDS 0 0 SUCCESS");
  EXPECT_NE(std::find(last_enable, log.rend(), "DISABLEDS"), log.rend());
  EXPECT_EQ(Count("DISABLEDS"), 2);
  EXPECT_FALSE(session_->Snapshot().ScanFailed);
}

// A scan's image is readable by the service's user alone, and its name cannot be worked out from
// the time of the scan: two scans get unrelated names. What the source writes and what finishing
// writes carry a name the web server refuses until the image is whole.
TEST_F(AcquisitionTest, ImagesArePrivateUnguessableAndOnlyEverWhole) {
  for (const char* config : {"", "file_transfer=no", "jfif=yes\nfile_formats=enumeration"}) {
    SCOPED_TRACE(config);
    TearDown();
    fs::remove_all(root_.root() / "twain_32");
    fs::remove_all(Docroot());
    Start(config);
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
      Scan("STARTSCAN;75;0|0|1|1;COLOR");
      ASSERT_TRUE(PumpUntilDisabled(i + 1));
      const SessionRecord r = session_->Snapshot();
      ASSERT_TRUE(r.ImageReady);
      names.push_back(ImageName(Id()));
      EXPECT_EQ(fs::status(r.ImageFilePath).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_TRUE(session_->CommandGetImage("GETIMAGE;" + Id(), "127.0.0.1"));
    }
    EXPECT_NE(names[0].substr(names[0].find('-')), names[1].substr(names[1].find('-')));
    for (const std::string& line : SourceLog()) {
      if (line.starts_with("SETUPFILEXFER")) {
        EXPECT_TRUE(line.ends_with(".part")) << line;
      }
    }
    for (const char* sub : {"tmp", "temp"}) {
      for (const fs::path& f : Files(sub)) EXPECT_EQ(f.extension(), ".jpg") << f;
    }
  }
}

TEST(RemoveLeftoverImages, ClearsBothImageFoldersOfPicturesAndPartialFiles) {
  testing::TempRoot root;
  const fs::path docroot = root.program_folder() / "docroot";
  for (const char* name : {"tmp/45901.5-0a.jpg", "tmp/45901.5.bmp", "tmp/x.bmp.part",
                           "temp/45901.5-0b.jpg", "temp/y.jpg.part", "index.html"}) {
    fs::create_directories((docroot / name).parent_path());
    std::ofstream(docroot / name) << "x";
  }
  fs::create_symlink("/etc/hostname", docroot / "tmp" / "link.jpg");
  RemoveLeftoverImages(docroot);
  EXPECT_TRUE(fs::is_empty(docroot / "tmp"));
  EXPECT_TRUE(fs::is_empty(docroot / "temp"));
  EXPECT_TRUE(fs::exists(docroot / "index.html"));
  RemoveLeftoverImages(root.program_folder() / "nothing here");  // no folders: nothing to do
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// A field of a one-line JSON reply: "name":"value".
std::string Field(const std::string& reply, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<none>";
  return m[1];
}
std::vector<std::string> Images(const std::string& reply) {
  std::vector<std::string> out;
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex(R"("images":\[([^\]]*)\])"))) return out;
  const std::string list = m[1];
  const std::regex item("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class FeederTest : public AcquisitionTest {
 protected:
  // Runs the main loop until the batch has ended for the session.
  bool PumpUntilBatchOver() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (session_->Snapshot().BatchOver()) return true;
      loop_->context().run_one_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string GetImage(const std::string& id) {
    return session_->CommandGetImage("GETIMAGE;" + id, "127.0.0.1").value_or("");
  }
  // Every page of the reply is a whole 75 dpi strip of the glass's width, numbered 1, 2, ...
  // in the order listed, each in a file of its own.
  void ExpectPagesInOrder(const std::vector<std::string>& images) {
    std::set<std::string> files;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const fs::path file = Docroot() / images[i];
      ASSERT_TRUE(fs::exists(file)) << images[i];
      files.insert(images[i]);
      const std::vector<std::uint8_t> bytes = ReadBytes(file);
      const std::string_view jpeg(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const testing::JpegHeader h = testing::ReadJpegHeader(jpeg);
      EXPECT_EQ(h.height, 75) << images[i];
      EXPECT_NEAR(h.width, 638, 1) << images[i];
      EXPECT_EQ(testing::VirtualPageMark(jpeg, 75), static_cast<int>(i) + 1) << images[i];
    }
    EXPECT_EQ(files.size(), images.size());
  }
};

struct BatchCase {
  const char* name;
  const char* config;
  const char* option;
  std::size_t pages;
  const char* res;
  const char* ended;
  const char* reason;  // nullptr: any non-empty text
  const char* end_line;
};
const BatchCase kBatchCases[] = {
    {"simplex", "feeder=simplex\nsheets=3", "FEEDER", 3, "1", "empty", "",
     "Batch ended... 3 pages, the feeder is empty"},
    {"duplex", "feeder=duplex\nsheets=2", "DUPLEX", 4, "1", "empty", "",
     "Batch ended... 4 pages, the feeder is empty"},
    {"jam at 4", "feeder=simplex\nsheets=10\nfault=jam\nfault_at=4", "FEEDER", 3, "1", "jam",
     nullptr, nullptr},
    {"cover open at 2", "feeder=duplex\nsheets=5\nfault=cover_open\nfault_at=2", "DUPLEX", 1, "1",
     "cover-open", nullptr, nullptr},
    {"empty from the start", "feeder=simplex\nsheets=0", "FEEDER", 0, "100", "empty", nullptr,
     nullptr},
    {"no feeder", "", "FEEDER", 0, "100", "error", "the scanner has no document feeder",
     "Batch failed... 0 pages: the scanner has no document feeder"},
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchEndTest : public FeederTest, public ::testing::WithParamInterface<BatchCase> {};

// Against the virtual scanner's stack: every way a batch ends, the pages before the end kept in
// order, and the scanner free for the next scan.
TEST_P(BatchEndTest, EndsAsTheStackSaysWithThePagesBeforeItsEnd) {
  const BatchCase& c = GetParam();
  Start(c.config);
  Scan(std::string("STARTSCAN;75;0|0|8.5|1;COLOR;") + c.option);
  const std::string id = Id();
  ASSERT_TRUE(PumpUntilBatchOver());
  const std::string reply = GetImage(id);
  EXPECT_EQ(Field(reply, "res"), c.res) << reply;
  EXPECT_EQ(Field(reply, "ended"), c.ended) << reply;
  EXPECT_EQ(Field(reply, "pages"), std::to_string(c.pages)) << reply;
  if (c.reason) {
    EXPECT_EQ(Field(reply, "reason"), c.reason) << reply;
  } else {
    EXPECT_NE(Field(reply, "reason"), "") << reply;
  }
  const std::vector<std::string> images = Images(reply);
  ASSERT_EQ(images.size(), c.pages) << reply;
  ExpectPagesInOrder(images);
  if (c.pages > 0) EXPECT_EQ(Field(reply, "src"), images.front());

  ASSERT_GE(service_log_.size(), 2u);
  EXPECT_EQ(service_log_[0],
            std::string("Batch started... 127.0.0.1 ") +
                (std::string(c.option) == "DUPLEX" ? "(duplex feeder)" : "(feeder)"));
  if (c.end_line) EXPECT_EQ(service_log_[1], c.end_line);
  EXPECT_EQ(std::count_if(service_log_.begin(), service_log_.end(),
                          [](const std::string& l) { return l.starts_with("Batch "); }),
            2);
  EXPECT_EQ(Count("ENABLEDS 0 0 SUCCESS"), std::string(c.config).empty() ? 0 : 1);

  // The scanner is free again: the glass scans at once.
  EXPECT_FALSE(session_->Busy());
  Scan("STARTSCAN;75;0|0|1|1;COLOR");
  ASSERT_TRUE(PumpUntilDisabled(std::string(c.config).empty() ? 1 : 2));
  EXPECT_EQ(Field(GetImage(Id()), "error"), "Complete");
}

INSTANTIATE_TEST_SUITE_P(Feeder, BatchEndTest, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(FeederTest, TheFeederIsSetUpForAWholeStackBeforeEnabling) {
  Start("feeder=duplex\nsheets=1");
  Scan("STARTSCAN;75;0|0|8.5|1;COLOR;DUPLEX");
  ASSERT_TRUE(PumpUntilBatchOver());
  const std::vector<std::string> s = Settings();
  const auto at = [&](const std::string& line) {
    return std::find(s.begin(), s.end(), line) - s.begin();
  };
  const auto enable = at("ENABLEDS 0 0 SUCCESS");
  ASSERT_LT(enable, static_cast<long>(s.size()));
  EXPECT_LT(at("SET CAP_FEEDERENABLED 1 SUCCESS"), enable);
  EXPECT_LT(at("SET CAP_DUPLEXENABLED 1 SUCCESS"), enable);
  EXPECT_LT(at("SET CAP_XFERCOUNT -1 SUCCESS"), enable);
  // Each page got a file name of its own before its transfer.
  std::set<std::string> names;
  for (const std::string& line : s) {
    if (line.starts_with("SETUPFILEXFER")) names.insert(line);
  }
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(FeederTest, StartTransOfTheOwnerEndsTheBatchAfterThePageUnderWay) {
  // The second page takes long enough for STARTTRANS to arrive while it is scanned.
  Start("feeder=simplex\nsheets=10\nslow_at=2\nslow_ms=3000");
  Scan("STARTSCAN;75;0|0|8.5|1;COLOR;FEEDER");
  const std::string id = Id();
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Field(GetImage(id), "pages") == "0" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    session_->CommandStartTrans("STARTTRANS;" + id, "127.0.0.1");
  });
  const bool over = PumpUntilBatchOver();
  client.join();
  ASSERT_TRUE(over);
  EXPECT_FALSE(session_->Busy()) << "ended by its owner, the batch frees the scanner at once";
  const std::string reply = GetImage(id);
  EXPECT_EQ(Field(reply, "ended"), "cancelled") << reply;
  EXPECT_EQ(Field(reply, "pages"), "2") << reply;
  ExpectPagesInOrder(Images(reply));
  EXPECT_EQ(Count("RESET"), 1) << "the rest of the stack is left in the feeder";
}

}  // namespace
}  // namespace quillet
