// The TWAIN component against the real manager and virtual sources in a temporary machine root.
#include "platform/twain/component.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/locale/format_settings.h"
#include "platform/twain/dib.h"
#include "platform/twain/testing/machine_setup.h"
#include "platform/twain/twain.h"

namespace platform::twain {
namespace {
namespace fs = std::filesystem;
using testing::AddVirtualSource;
using testing::InstallManager;

// The owning thread's loop: posted work waits in a queue until the test runs it.
class TestLoop {
 public:
  // The returned function keeps a pointer to this loop, so the loop has to outlive whatever posts
  // to it. Posting may happen on any thread; the work itself runs on the thread that calls
  // RunUntil.
  Poster poster() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
      cv_.notify_all();
    };
  }
  // Runs posted work until `done` holds; false when nothing made it hold within a minute.
  bool RunUntil(const std::function<bool()>& done) {
    // One deadline covers the whole call and is not renewed for each piece of work. It bounds the
    // waiting, not the work: a task that hangs is not interrupted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before each task, so a call whose condition already holds runs
    // nothing, and tasks behind the one that fulfilled it stay queued for the next call.
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        // The wait wakes for new work, not for a change in `done`. A condition that another thread
        // fulfils without posting anything would go unnoticed until the deadline, and the call
        // would return false.
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the block above has released mu_, because the work may post more work and mu_
      // is not recursive. An exception from the work leaves RunUntil from here, with the task
      // already off the queue.
      work();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Binary mode keeps image bytes as they are. A file that cannot be opened gives an empty string,
// so callers check the size before they look inside.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing file gives no lines rather than an error; tests that index into the result or take its
// last line check the size or emptiness first where the log could be short.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test its own machine root and a loop that the test thread drives by hand. A test
// installs the manager and its sources under root_, calls Open, hooks up the events, enables a
// source and then runs the loop until the transfers have been reported.
class TwainComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillet-twain-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so root_ is taken from the pattern
    // only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Has to be set before a component loads anything, since this variable is what points it to
    // the temporary root.
    setenv("QUILLET_ROOT", root_.c_str(), 1);
    // The format settings are shared by the whole process, and a test that changes the separator
    // would otherwise pass it on to the next one.
    platform::locale::SetCurrentForTesting(platform::locale::FormatSettings{});
  }
  void TearDown() override {
    // The component goes first, while the files under root_ and the loop it posts to still exist.
    // The error code overload keeps a failed removal from throwing.
    component_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Expects InstallManager to have run, as both loads must succeed. The new component is
  // constructed before the assignment destroys the one held so far, and references and source
  // pointers taken from that one are invalid afterwards.
  TwainComponent& Open() {
    component_ = std::make_unique<TwainComponent>(loop_.poster());
    EXPECT_TRUE(component_->LoadLibrary());
    EXPECT_TRUE(component_->LoadSourceManager());
    return *component_;
  }

  // Records every event of the component, checking that it arrives on this thread.
  void RecordEvents(TwainComponent& c) {
    // The test thread is the one that runs the loop, so a handler called straight from a worker
    // thread would show up as a different id.
    const auto me = std::this_thread::get_id();
    c.OnSourceSetupFileXfer = [this, me](TwainComponent&, int index) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      events_.push_back("setup " + std::to_string(index));
      // The file name has to be given while this event is being handled, before the source writes
      // the image, so tests put their SetupFileTransfer call into setup_file_.
      if (setup_file_) setup_file_();
    };
    c.OnSourceFileTransfer = [this, me](TwainComponent&, int index, const std::string& name,
                                        std::uint16_t format, bool&) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      events_.push_back("file " + std::to_string(index) + " " + std::to_string(format));
      file_names_.push_back(name);
    };
    c.OnTwainAcquire = [this, me](TwainComponent&, int index, const NativeBitmap& bitmap, bool&) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      events_.push_back("native " + std::to_string(index));
      // The bitmap is the source's memory only while the handler runs.
      bitmaps_.emplace_back(bitmap.dib.begin(), bitmap.dib.end());
    };
    // The text is source index, return code, condition code: "error 0 1 20" is source 0 with
    // return code 1 and condition code 20.
    c.OnAcquireError = [this, me](TwainComponent&, int index, std::uint16_t rc, std::uint16_t cc) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      events_.push_back("error " + std::to_string(index) + " " + std::to_string(rc) + " " +
                        std::to_string(cc));
    };
    c.OnSourceCancelled = [this, me](TwainComponent&, int index) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      events_.push_back("cancelled " + std::to_string(index));
    };
  }

  // A pass of the acquisition loop runs inside one posted task, so once an event is recorded
  // every event of that pass is.
  void RunTransfers() {
    // Setup events do not count, because they come before the transfer they prepare. Events left
    // from an earlier batch would end the wait at once, so a test that runs several batches clears
    // events_ in between.
    ASSERT_TRUE(loop_.RunUntil([&] {
      for (const auto& e : events_) {
        if (e.rfind("setup", 0) != 0) return true;
      }
      return false;
    }));
  }

  fs::path root_;
  // Declared before component_ so that it is destroyed after it; the component holds a poster that
  // points here.
  TestLoop loop_;
  std::unique_ptr<TwainComponent> component_;
  std::vector<std::string> events_;
  std::vector<std::string> file_names_;
  std::vector<std::vector<std::uint8_t>> bitmaps_;
  // Called from the setup event when set. Tests store lambdas that refer to their local variables,
  // so the transfers have to run before the test body returns.
  std::function<void()> setup_file_;
};

TEST_F(TwainComponentTest, WithoutTheManagerNothingLoadsAndThereAreNoSources) {
  AddVirtualSource(root_, "a");  // sources alone do not make TWAIN installed
  TwainComponent c(loop_.poster());
  EXPECT_FALSE(c.LoadLibrary());
  EXPECT_FALSE(c.LibraryLoaded());
  EXPECT_FALSE(c.LoadSourceManager());
  EXPECT_EQ(c.SourceCount(), 0);
  EXPECT_EQ(c.Source(0), nullptr);
  EXPECT_EQ(c.SelectSource(), -1);
}

TEST_F(TwainComponentTest, ManagerWithoutSourcesHasNone) {
  InstallManager(root_);
  TwainComponent& c = Open();
  EXPECT_TRUE(c.SourceManagerLoaded());
  EXPECT_EQ(c.SourceCount(), 0);
  EXPECT_EQ(c.Source(0), nullptr);
}

// The sources are added as b, a, c and have to come back as a, b, c on both openings. The first
// two share the default product name, so the family is what tells them apart.
TEST_F(TwainComponentTest, SourcesKeepAStableOrderAndTheirIdentities) {
  InstallManager(root_);
  AddVirtualSource(root_, "b", "product_family=Second\n");
  AddVirtualSource(root_, "a", "product_family=First\n");
  AddVirtualSource(root_, "c", "product_name=Desk 200\nmanufacturer=Acme\n");
  // The second round replaces a component whose manager is already unloaded, so the same library
  // and sources are loaded a second time in one process.
  for (int opening = 0; opening < 2; ++opening) {
    TwainComponent& c = Open();
    ASSERT_EQ(c.SourceCount(), 3);
    EXPECT_EQ(c.Source(0)->ProductName(), "Quillet Virtual Scanner");
    EXPECT_EQ(c.Source(0)->ProductFamily(), "First");
    EXPECT_EQ(c.Source(1)->ProductName(), "Quillet Virtual Scanner");
    EXPECT_EQ(c.Source(1)->ProductFamily(), "Second");
    EXPECT_EQ(c.Source(2)->ProductName(), "Desk 200");
    EXPECT_EQ(c.Source(2)->Manufacturer(), "Acme");
    EXPECT_EQ(c.Source(3), nullptr);
    EXPECT_EQ(c.Source(-1), nullptr);
    c.UnloadSourceManager();
    EXPECT_EQ(c.SourceCount(), 0);
  }
}

// One source configuration and what reading one of its capabilities must give. Which of the two
// lists applies follows from the container; for a range, items stays empty and is compared as
// such.
struct ReadCase {
  const char* name;
  const char* config;
  std::uint16_t cap;
  const char* separator;
  std::uint16_t container;
  std::vector<std::string> items;  // ONEVALUE, ENUMERATION, ARRAY
  std::vector<std::string> range;  // RANGE: min, max, step
};

// All cases are installed side by side as sources of one component, each named after its case, so
// a case name has to be unique and usable as the name of an installation.
TEST_F(TwainComponentTest, ReadsEachContainerWithItsTexts) {
  const ReadCase cases[] = {
      {"range",
       "resolution_min=50\nresolution_max=1200\nresolution_step=50\n",
       ICAP_XRESOLUTION,
       ".",
       TWON_RANGE,
       {},
       {"50.0", "1200.0", "50.0"}},
      {"enumeration dot",
       "resolutions=enumeration\nresolution_list=150,300\n",
       ICAP_XRESOLUTION,
       ".",
       TWON_ENUMERATION,
       {"150.0", "300.0"},
       {}},
      {"enumeration comma",
       "resolutions=enumeration\nresolution_list=150,300\n",
       ICAP_YRESOLUTION,
       ",",
       TWON_ENUMERATION,
       {"150,0", "300,0"},
       {}},
      {"array with a fraction",
       "resolutions=array\nresolution_list=75,150.5\n",
       ICAP_XRESOLUTION,
       ",",
       TWON_ARRAY,
       {"75,0", "150,5"},
       {}},
      {"onevalue",
       "resolutions=onevalue\nresolution_default=300\n",
       ICAP_XRESOLUTION,
       ".",
       TWON_ONEVALUE,
       {"300.0"},
       {}},
      {"width", "", ICAP_PHYSICALWIDTH, ".", TWON_ONEVALUE, {"8.5"}, {}},
      {"formats bmp", "", ICAP_IMAGEFILEFORMAT, ".", TWON_ENUMERATION, {"2"}, {}},
      {"formats with jfif",
       "jfif=yes\n",
       ICAP_IMAGEFILEFORMAT,
       ".",
       TWON_ENUMERATION,
       {"2", "4"},
       {}},
      {"formats one value",
       "jfif=yes\nfile_formats=onevalue\n",
       ICAP_IMAGEFILEFORMAT,
       ".",
       TWON_ONEVALUE,
       {"4"},
       {}},
      {"indicators", "", CAP_INDICATORS, ".", TWON_ONEVALUE, {"1"}, {}},
      {"native only", "file_transfer=no\n", ICAP_XFERMECH, ".", TWON_ENUMERATION, {"0"}, {}},
  };
  InstallManager(root_);
  for (const auto& c : cases) AddVirtualSource(root_, c.name, c.config);
  TwainComponent& component = Open();
  // Installations enumerate in name order; the case names are not sorted.
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  // Repeats the order in which the component lists its sources, so that a position in names is
  // also the index of the source.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(component.SourceCount(), static_cast<int>(names.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::locale::FormatSettings fs;
    fs.decimal_separator = c.separator;
    // Set after the component was opened and changed between reads, so the texts must follow the
    // settings in force at the time of the read, not those at loading.
    platform::locale::SetCurrentForTesting(fs);
    const int index =
        static_cast<int>(std::find(names.begin(), names.end(), c.name) - names.begin());
    TwainSource* source = component.Source(index);
    ASSERT_TRUE(source->Open());
    CapabilityValue value;
    ASSERT_TRUE(source->GetCapability(c.cap, value));
    EXPECT_EQ(value.container, c.container);
    EXPECT_EQ(value.items, c.items);
    if (c.container == TWON_RANGE) {
      // The range texts are compared for this container alone, since value is fresh in each round
      // and the other containers have no min, max or step to show.
      EXPECT_EQ((std::vector<std::string>{value.min, value.max, value.step}), c.range);
    }
    source->Close();
  }
}

// Covers three kinds of source: one that starts in centimetres, one that refuses a single
// capability while still answering others, and one that cannot be opened and so answers nothing.
TEST_F(TwainComponentTest, SizeInCentimetresAtOpeningAndRefusedReads) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "units_at_open=centimeters\n");
  AddVirtualSource(root_, "b", "refuse_get=ICAP_PHYSICALWIDTH\n");
  AddVirtualSource(root_, "c", "refuse_open=yes\n");
  TwainComponent& c = Open();
  TwainSource* cm = c.Source(0);
  ASSERT_TRUE(cm->Open());
  CapabilityValue width;
  ASSERT_TRUE(cm->GetCapability(ICAP_PHYSICALWIDTH, width));
  EXPECT_EQ(width.item_type, TWTY_FIX32);
  // 8.5 inches are 21.59 cm, which has no exact form in steps of 1/65536, so one step of
  // difference is allowed. After the switch to inches 8.5 is exact and is compared for equality.
  EXPECT_NEAR(width.fix32_value, 8.5 * 2.54, 1.0 / 65536);
  EXPECT_TRUE(cm->SetOneValueUInt16(ICAP_UNITS, TWUN_INCHES));
  ASSERT_TRUE(cm->GetCapability(ICAP_PHYSICALWIDTH, width));
  EXPECT_EQ(width.fix32_value, 8.5);

  TwainSource* refusing = c.Source(1);
  ASSERT_TRUE(refusing->Open());
  EXPECT_FALSE(refusing->GetCapability(ICAP_PHYSICALWIDTH, width));
  EXPECT_TRUE(refusing->GetCapability(ICAP_PHYSICALHEIGHT, width));

  EXPECT_FALSE(c.Source(2)->Open());
  EXPECT_FALSE(c.Source(2)->IsOpen());
  EXPECT_FALSE(c.Source(2)->GetCapability(ICAP_PHYSICALHEIGHT, width));
}

// The log of the virtual source shows what reached it and how it answered, so return values and
// log lines are checked against each other, including their order.
TEST_F(TwainComponentTest, SettingsAreRecordedAndOutOfRangeResolutionsRefused) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "log=a.log\nfile_transfer=no\n");
  TwainComponent& c = Open();
  TwainSource* s = c.Source(0);
  ASSERT_TRUE(s->Open());
  EXPECT_FALSE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_FILE));
  EXPECT_TRUE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_NATIVE));
  EXPECT_TRUE(s->SetOneValueUInt16(ICAP_BITDEPTH, 8));
  EXPECT_TRUE(s->SetOneValueUInt16(ICAP_PIXELTYPE, TWPT_GRAY));
  // 50 lies below and 2400 above what the source accepts with its default settings, while 1200 is
  // still taken.
  EXPECT_FALSE(s->SetOneValueFix32(ICAP_XRESOLUTION, 50));
  EXPECT_FALSE(s->SetOneValueFix32(ICAP_XRESOLUTION, 2400));
  EXPECT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 1200));
  EXPECT_TRUE(s->SetOneValueBool(CAP_INDICATORS, false));
  EXPECT_TRUE(s->SetImageLayout(1, 2, 4, 6));
  // The arguments are left, top, right and bottom, so this frame has its right edge at 1 and its
  // left edge at 5.
  EXPECT_FALSE(s->SetImageLayout(5, 2, 1, 6));
  // The expected log has no line for this call: a name of 300 bytes is turned down before the
  // source is asked.
  EXPECT_FALSE(s->SetupFileTransfer(std::string(300, 'x'), TWFF_BMP));
  s->Close();
  const std::vector<std::string> expected = {
      "OPENDS",
      "SET ICAP_XFERMECH 1 FAILURE",
      "SET ICAP_XFERMECH 0 SUCCESS",
      "SET ICAP_BITDEPTH 8 SUCCESS",
      "SET ICAP_PIXELTYPE 1 SUCCESS",
      "SET ICAP_XRESOLUTION 50.0 FAILURE",
      "SET ICAP_XRESOLUTION 2400.0 FAILURE",
      "SET ICAP_XRESOLUTION 1200.0 SUCCESS",
      "SET CAP_INDICATORS 0 SUCCESS",
      "IMAGELAYOUT 1.0 2.0 4.0 6.0 SUCCESS",
      "IMAGELAYOUT 5.0 2.0 1.0 6.0 FAILURE",
      "CLOSEDS",
  };
  EXPECT_EQ(Lines(root_ / "twain_32" / "a.log"), expected);
}

TEST_F(TwainComponentTest, FileTransferWritesTheFrameAsBmp) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "log=a.log\n");
  TwainComponent& c = Open();
  RecordEvents(c);
  TwainSource* s = c.Source(0);
  const fs::path bmp = root_ / "scan.bmp";
  // Runs inside the setup event. It refers to s and bmp, which live as long as the test body.
  setup_file_ = [&] { EXPECT_TRUE(s->SetupFileTransfer(bmp.string(), TWFF_BMP)); };
  ASSERT_TRUE(s->Open());
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_FILE));
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_PIXELTYPE, TWPT_RGB));
  // Different resolutions per axis make a mix-up of the two visible in the header, although the
  // image is square: 4 in at 75 dpi and 2 in at 150 dpi both give 300 pixels.
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 150));
  ASSERT_TRUE(s->SetImageLayout(1, 0, 5, 2));  // 4 x 2 inches
  ASSERT_TRUE(s->Enable(false, false));
  RunTransfers();
  // "file 0 2" is source 0 and format 2, TWFF_BMP. The setup event has to come first.
  EXPECT_EQ(events_, (std::vector<std::string>{"setup 0", "file 0 2"}));
  EXPECT_EQ(file_names_, std::vector<std::string>{bmp.string()});
  EXPECT_TRUE(s->IsOpen());

  const std::string data = ReadFile(bmp);
  BitmapFileHeader fh;
  BitmapInfoHeader ih;
  ASSERT_GE(data.size(), sizeof(fh) + sizeof(ih));
  // The headers are copied because the string's bytes need not be aligned for them; the size check
  // before this keeps both copies inside the data.
  std::memcpy(&fh, data.data(), sizeof(fh));
  std::memcpy(&ih, data.data() + sizeof(fh), sizeof(ih));
  // Packed fields are copied out before gtest binds references to them.
  EXPECT_EQ(std::uint16_t{fh.bfType}, 0x4D42);
  EXPECT_EQ(std::uint32_t{fh.bfSize}, data.size());
  const std::uint32_t pixels_at = fh.bfOffBits;
  EXPECT_EQ(ih.biWidth, 300);
  EXPECT_EQ(ih.biHeight, 300);
  EXPECT_EQ(ih.biBitCount, 24);
  // 75 dpi over 0.0254 m per inch is 2952.76 and 150 dpi is 5905.51, both rounded to the nearest
  // whole number.
  EXPECT_EQ(ih.biXPelsPerMeter, 2953);  // 75 dpi
  EXPECT_EQ(ih.biYPelsPerMeter, 5906);  // 150 dpi
  // The colour bars: page x 1.6 in is the yellow bar (frame column 45), page y 1.0 in is frame
  // row 150 from the top, stored bottom-up as BGR.
  const std::size_t stride = DibStride(ih.biWidth, 24);
  // Row 150 from the top is stored row 300 - 1 - 150 = 149. With 300 pixels of 3 bytes the stride
  // is 900, already a multiple of 4, so the pixel lies 149 * 900 + 135 = 134235 bytes after the
  // start of the pixels.
  const std::size_t at = pixels_at + (ih.biHeight - 1 - 150) * stride + 45 * 3;
  EXPECT_EQ(static_cast<unsigned char>(data[at]), 0);
  EXPECT_EQ(static_cast<unsigned char>(data[at + 1]), 255);
  EXPECT_EQ(static_cast<unsigned char>(data[at + 2]), 255);

  const auto log = Lines(root_ / "twain_32" / "a.log");
  // The four lines are counted from the end, so a shorter log would make the unsigned index wrap
  // around.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 4], "SETUPFILEXFER 2 " + bmp.string());
  EXPECT_EQ(log[log.size() - 3], "XFER FILE 1 XFERDONE 300x300");
  // The number is how many transfers are still pending. With none left the source is disabled but
  // not closed, which is why no CLOSEDS follows.
  EXPECT_EQ(log[log.size() - 2], "ENDXFER 0");
  EXPECT_EQ(log[log.size() - 1], "DISABLEDS");
}

TEST_F(TwainComponentTest, JfifFileTransferWritesAJpeg) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "jfif=yes\n");
  TwainComponent& c = Open();
  RecordEvents(c);
  TwainSource* s = c.Source(0);
  const fs::path jpg = root_ / "scan.jpg";
  setup_file_ = [&] { EXPECT_TRUE(s->SetupFileTransfer(jpg.string(), TWFF_JFIF)); };
  ASSERT_TRUE(s->Open());
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_FILE));
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 100));
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 100));
  ASSERT_TRUE(s->Enable(false, false));
  RunTransfers();
  EXPECT_EQ(events_, (std::vector<std::string>{"setup 0", "file 0 4"}));
  const std::string data = ReadFile(jpg);
  ASSERT_GE(data.size(), 4u);
  // A JPEG stream starts with the marker FF D8 and ends with FF D9, so this finds a truncated file
  // without decoding the image.
  EXPECT_EQ(data.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(data.substr(data.size() - 2), "\xFF\xD9");
}

TEST_F(TwainComponentTest, NativeTransferDeliversAGreyDib) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "file_transfer=no\n");
  TwainComponent& c = Open();
  RecordEvents(c);
  TwainSource* s = c.Source(0);
  ASSERT_TRUE(s->Open());
  EXPECT_FALSE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_FILE));
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_XFERMECH, TWSX_NATIVE));
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_BITDEPTH, 8));
  ASSERT_TRUE(s->SetOneValueUInt16(ICAP_PIXELTYPE, TWPT_GRAY));
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 75));
  ASSERT_TRUE(s->SetImageLayout(0, 0, 8.5, 11.69));
  ASSERT_TRUE(s->Enable(false, false));
  RunTransfers();
  // A native transfer needs no file name, so no setup event may come before it.
  ASSERT_EQ(events_, std::vector<std::string>{"native 0"});
  const auto& dib = bitmaps_.at(0);
  BitmapInfoHeader ih;
  ASSERT_GE(dib.size(), sizeof(ih));
  std::memcpy(&ih, dib.data(), sizeof(ih));
  // 8.5 * 75 = 637.5 and 11.69 * 75 = 876.75; both are rounded up here.
  EXPECT_EQ(ih.biWidth, 638);   // 8.5 in at 75 dpi
  EXPECT_EQ(ih.biHeight, 877);  // 11.69 in
  EXPECT_EQ(ih.biBitCount, 8);
  EXPECT_EQ(DibPaletteEntries(ih), 256u);
  // The memory block has no file header: 40 bytes of info header, 256 palette entries of 4 bytes,
  // then 877 rows of 638 bytes padded to 640, which makes 40 + 1024 + 561280 = 562344 bytes.
  EXPECT_EQ(dib.size(), sizeof(ih) + 256 * 4 + DibStride(638, 8) * 877);
}

// A transfer setting of the virtual source, the events it must raise in order, and whether the
// source is still open afterwards.
struct OutcomeCase {
  const char* config;
  std::vector<std::string> events;
  bool stays_open;
};

// An error does not by itself end the batch: with both images failing, two error events arrive. A
// plain cancel leaves the source open, whereas a close request also closes it. Where no condition
// is configured, the failure carries condition code 1.
TEST_F(TwainComponentTest, EachTransferOutcomeRaisesItsEvents) {
  const OutcomeCase cases[] = {
      {"transfer=fail\nfail_condition=20\n", {"error 0 1 20"}, true},
      {"transfer=cancel\n", {"cancelled 0"}, true},
      {"transfer=closereq\n", {"cancelled 0"}, false},
      {"xfer_count=2\n", {"native 0", "native 0"}, true},
      {"xfer_count=2\ntransfer=fail\nfail_image=2\n", {"native 0", "error 0 1 1"}, true},
      {"xfer_count=2\ntransfer=fail\nfail_image=0\nfail_condition=29\n",
       {"error 0 1 29", "error 0 1 29"},
       true},
  };
  InstallManager(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    AddVirtualSource(root_, "a", std::string(c.config) + "log=a.log\n");
    std::error_code ignored;
    // Lines of the previous case would otherwise satisfy the search for DISABLEDS below.
    fs::remove(root_ / "twain_32" / "a.log", ignored);
    // RunTransfers returns at once if it finds an old transfer event here.
    events_.clear();
    TwainComponent& component = Open();
    RecordEvents(component);
    TwainSource* s = component.Source(0);
    ASSERT_TRUE(s->Open());
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 75));
    ASSERT_TRUE(s->SetImageLayout(0, 0, 1, 1));
    ASSERT_TRUE(s->Enable(false, false));
    RunTransfers();
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(s->IsOpen(), c.stays_open);
    const auto log = Lines(root_ / "twain_32" / "a.log");
    EXPECT_NE(std::find(log.begin(), log.end(), "DISABLEDS"), log.end());
    // Enabled again later, the source works as before.
    if (c.stays_open) {
      // The transfers of this second run are not waited for. Work posted for it and not yet run
      // stays in loop_, which is not emptied between cases, so the next round may run it after
      // this component is gone.
      EXPECT_TRUE(s->Enable(false, false));
    }
    // Releases the library and the source before the next round rewrites the source's
    // configuration and deletes its log.
    component_.reset();
  }
}

// Each image is ended with ENDXFER while more are pending; a handler's cancel flag resets the
// rest instead and ends the loop; either way the source is disabled and stays open.
TEST_F(TwainComponentTest, CancelFlagResetsThePendingTransfers) {
  struct Case {
    int cancel_at;  // image whose handler sets the cancel flag; 0: none
    std::vector<std::string> calls;
    int images;
  } cases[] = {
      {0,
       {"XFER NATIVE 1 XFERDONE 75x75", "ENDXFER 2", "XFER NATIVE 2 XFERDONE 75x75", "ENDXFER 1",
        "XFER NATIVE 3 XFERDONE 75x75", "ENDXFER 0", "DISABLEDS"},
       3},
      {1, {"XFER NATIVE 1 XFERDONE 75x75", "RESET", "DISABLEDS"}, 1},
      {2,
       {"XFER NATIVE 1 XFERDONE 75x75", "ENDXFER 2", "XFER NATIVE 2 XFERDONE 75x75", "RESET",
        "DISABLEDS"},
       2},
  };
  InstallManager(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_at);
    AddVirtualSource(root_, "a", "xfer_count=3\nlog=a.log\n");
    std::error_code ignored;
    fs::remove(root_ / "twain_32" / "a.log", ignored);
    TwainComponent& component = Open();
    int images = 0;
    component.OnTwainAcquire = [&](TwainComponent&, int, const NativeBitmap&, bool& cancel) {
      // The counter is at least 1 when compared, so a cancel_at of 0 matches no image and the flag
      // stays false.
      cancel = ++images == c.cancel_at;
    };
    TwainSource* s = component.Source(0);
    ASSERT_TRUE(s->Open());
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 75));
    ASSERT_TRUE(s->SetImageLayout(0, 0, 1, 1));
    ASSERT_TRUE(s->Enable(false, false));
    // Waiting for the first image is enough for the exact count below, because the whole pass runs
    // within one posted task and the condition is not tested again until that task has returned.
    ASSERT_TRUE(loop_.RunUntil([&] { return images > 0; }));
    EXPECT_EQ(images, c.images);
    EXPECT_TRUE(s->IsOpen());
    auto log = Lines(root_ / "twain_32" / "a.log");
    const auto first = std::find(log.begin(), log.end(), "XFER NATIVE 1 XFERDONE 75x75");
    ASSERT_NE(first, log.end());
    // The comparison starts at the first transfer, which skips the lines about opening and
    // settings, and runs to the end of the log, so an extra call after DISABLEDS would fail it
    // too.
    EXPECT_EQ(std::vector<std::string>(first, log.end()), c.calls);
    component_.reset();
  }
}

// The handler throws for both images, yet the second is still delivered and the source is
// disabled. The exception is therefore held back until the pass has been wound up, and then
// reaches whoever runs the loop.
TEST_F(TwainComponentTest, AThrowingHandlerStillEndsTheTransfersAndDisables) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "xfer_count=2\nlog=a.log\n");
  TwainComponent& c = Open();
  int images = 0;
  c.OnTwainAcquire = [&](TwainComponent&, int, const NativeBitmap&, bool&) {
    ++images;
    throw std::runtime_error("disk full");
  };
  TwainSource* s = c.Source(0);
  ASSERT_TRUE(s->Open());
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
  ASSERT_TRUE(s->SetImageLayout(0, 0, 1, 1));
  ASSERT_TRUE(s->Enable(false, false));
  // RunUntil does not catch what its work throws, so the exception arrives here and the condition
  // is not evaluated again.
  EXPECT_THROW(loop_.RunUntil([&] { return images > 0; }), std::runtime_error);
  EXPECT_EQ(images, 2);
  const auto log = Lines(root_ / "twain_32" / "a.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "DISABLEDS");
  // A batch that ended in an exception must not leave the source marked as busy.
  EXPECT_TRUE(s->Enable(false, false));
}

TEST_F(TwainComponentTest, RefusedEnablingReportsFailure) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "refuse_enable=yes\n");
  TwainComponent& c = Open();
  ASSERT_TRUE(c.Source(0)->Open());
  EXPECT_FALSE(c.Source(0)->Enable(false, false));
}

// The loader keeps a library it has opened under its path, so this machine root is not reused.
TEST_F(TwainComponentTest, ALibraryThatIsNotAManagerLeavesItsReason) {
  // A source plugin is a real shared library, so loading it works and the failure comes from the
  // missing entry point instead. The link stands where the manager would otherwise be.
  fs::create_symlink(testing::VirtualSourcePluginPath(), root_ / "twain_32.so");
  TwainComponent c(loop_.poster());
  EXPECT_FALSE(c.LoadLibrary());
  EXPECT_FALSE(c.LibraryLoaded());
  EXPECT_NE(c.LastError().find("has no DSM_Entry"), std::string::npos) << c.LastError();
}

// Each failure leaves a reason that names what failed and why; the next call that succeeds
// empties it.
TEST_F(TwainComponentTest, FailuresLeaveTheirReason) {
  {
    // No manager is installed yet. The block ends this component before one is put in place, and
    // the load that failed here must not prevent the later one from the same path.
    TwainComponent c(loop_.poster());
    EXPECT_FALSE(c.LoadLibrary());
    EXPECT_NE(c.LastError().find("could not be loaded"), std::string::npos) << c.LastError();
    EXPECT_NE(c.LastError().find("twain_32.so"), std::string::npos) << c.LastError();
    EXPECT_FALSE(c.LoadSourceManager());
    EXPECT_EQ(c.LastError(), "MSG_OPENDSM failed: the source manager library is not loaded");
  }
  InstallManager(root_);
  AddVirtualSource(root_, "a", "xfer_count=1\ntransfer=fail\nfail_condition=20\n");
  AddVirtualSource(root_, "b", "refuse_open=yes\nproduct_name=Shy\n");
  AddVirtualSource(root_, "c", "refuse_enable=yes\nproduct_name=Stubborn\n");
  TwainComponent& c = Open();
  EXPECT_EQ(c.LastError(), "");
  EXPECT_EQ(c.Source(3), nullptr);
  // The message gives the index asked for and the number of sources; valid indices here run from 0
  // to 2.
  EXPECT_EQ(c.LastError(), "There is no TWAIN source 3 of 3");

  EXPECT_FALSE(c.Source(1)->Open());
  EXPECT_EQ(c.LastError(),
            "Source \"Shy\": MSG_OPENDS failed: return code 1 (TWRC_FAILURE), condition code 5 "
            "(TWCC_OPERATIONERROR)");
  CapabilityValue value;
  // The source refused to open just before. The reading fails for that reason and replaces the
  // message about MSG_OPENDS.
  EXPECT_FALSE(c.Source(1)->GetCapability(ICAP_XRESOLUTION, value));
  EXPECT_EQ(c.LastError(),
            "Source \"Shy\": DAT_CAPABILITY MSG_GET of capability 0x1118 failed: the source is "
            "not open");

  ASSERT_TRUE(c.Source(2)->Open());
  // The reason belongs to the component and not to one source, so opening this source clears what
  // the other one left.
  EXPECT_EQ(c.LastError(), "");
  EXPECT_FALSE(c.Source(2)->Enable(false, false));
  EXPECT_NE(c.LastError().find("Source \"Stubborn\": MSG_ENABLEDS failed: return code 1"),
            std::string::npos)
      << c.LastError();

  TwainSource* s = c.Source(0);
  ASSERT_TRUE(s->Open());
  EXPECT_FALSE(s->SetOneValueFix32(ICAP_XRESOLUTION, 2400));
  // 0x1118 is ICAP_XRESOLUTION. The message names the operation, the capability and both codes, so
  // it can be compared as a whole.
  EXPECT_EQ(c.LastError(),
            "Source \"Quillet Virtual Scanner\": DAT_CAPABILITY MSG_SET of capability 0x1118 "
            "failed: return code 1 (TWRC_FAILURE), condition code 10 (TWCC_BADVALUE)");
  EXPECT_FALSE(s->SetupFileTransfer(std::string(300, 'x'), TWFF_BMP));
  EXPECT_NE(c.LastError().find("the file name is longer than 255 bytes"), std::string::npos)
      << c.LastError();
  EXPECT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
  EXPECT_EQ(c.LastError(), "");

  // A failed transfer leaves the codes its error event carries.
  RecordEvents(c);
  ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 75));
  ASSERT_TRUE(s->SetImageLayout(0, 0, 1, 1));
  ASSERT_TRUE(s->Enable(false, false));
  RunTransfers();
  EXPECT_EQ(events_, (std::vector<std::string>{"error 0 1 20"}));
  // The source has been wound up by now, yet the reason is still that of the transfer: ending the
  // batch must not clear or replace it.
  EXPECT_EQ(c.LastError(),
            "Source \"Quillet Virtual Scanner\": DAT_IMAGENATIVEXFER MSG_GET failed: return code "
            "1 (TWRC_FAILURE), condition code 20 (TWCC_PAPERJAM)");

  EXPECT_EQ(c.SelectSource(), -1);  // no dialog
  EXPECT_EQ(c.LastError(),
            "MSG_USERSELECT failed: return code 1 (TWRC_FAILURE), condition code 1 (TWCC_BUMMER)");
}

TEST_F(TwainComponentTest, SelectionGoesThroughTheRegisteredDialog) {
  InstallManager(root_);
  AddVirtualSource(root_, "a", "product_name=First\n");
  AddVirtualSource(root_, "b", "product_name=Second\n");
  TwainComponent& c = Open();
  EXPECT_EQ(c.SelectSource(), -1);  // no dialog
  std::vector<std::string> shown;
  // A value that is neither an index nor the -1 for no choice, so it cannot be mistaken for
  // something the dialog was given.
  int shown_default = -2;
  // The dialog refers to this variable, so changing it later changes what the same dialog answers.
  int answer = 1;
  c.SelectDialog = [&](const std::vector<std::string>& names, int default_index) {
    shown = names;
    shown_default = default_index;
    return answer;
  };
  EXPECT_EQ(c.SelectSource(), 1);
  EXPECT_EQ(shown, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(shown_default, 0);
  answer = -1;
  // A dialog that returns -1 was dismissed; the selection fails in the same way as without a
  // dialog.
  EXPECT_EQ(c.SelectSource(), -1);
  EXPECT_EQ(shown_default, 1);  // the last choice became the default
}

// The number a feeder image carries: black squares along its top edge, counted in the row 0.2
// inch down of a 75 dpi colour DIB.
int PageMark(const std::vector<std::uint8_t>& dib) {
  BitmapInfoHeader h;
  std::memcpy(&h, dib.data(), sizeof h);
  const std::size_t stride = DibStride(h.biWidth, h.biBitCount);
  // 0.2 inch at 75 dpi is 15 rows. For a height of 75 that is stored row 59, which starts 59 * 900
  // bytes into the pixels.
  const int y = h.biHeight - 1 - 15;  // bottom-up rows
  const std::uint8_t* row = dib.data() + h.biSize + y * stride;
  int marks = 0;
  bool in_mark = false;
  for (int x = 0; x < h.biWidth; ++x) {
    const bool black = row[3 * x] == 0 && row[3 * x + 1] == 0 && row[3 * x + 2] == 0;
    // Counts where a run of black begins, not the black pixels: white, black, black, white, black
    // gives 2. A square that starts at column 0 counts as well, since in_mark starts out false.
    if (black && !in_mark) ++marks;
    in_mark = black;
  }
  return marks;
}

// One batch from the feeder. The flags say what the test enables on the source, which can be less
// than what config gives the scanner. An empty log means that the log is not compared for this
// case.
struct FeederCase {
  const char* name;
  const char* config;
  bool feeder, duplex;
  // -1 sets no limit, so the batch goes on until the feeder runs out or fails.
  std::int16_t xfer_count;  // 0: left as the source has it
  std::vector<std::string> events;
  std::vector<std::string> log;  // from the first transfer on
};

// The virtual scanner's feeder drives every way a batch ends: the stack runs out, the count
// is reached, the feeder is empty from the start, a sheet jams or the cover is open. Images
// are numbered on the page in the order they come.
TEST_F(TwainComponentTest, FeederBatchesEndAsTheStackAndItsFaultsSay) {
  // What the source reports as pending while it cannot tell how many sheets are left. With a count
  // set it can: after the first of 2 images it reports 1.
  const std::string kUnknown = std::to_string(TW_PENDINGXFERS_UNKNOWN);
  // Two sheets give four images in duplex, one for each side. In the jam case the scanner is
  // capable of duplex but it is not enabled, so each sheet gives one image and the third one
  // fails.
  const FeederCase cases[] = {
      {"until empty",
       "feeder=simplex\nsheets=3\nslow_at=2\nslow_ms=20\n",
       true,
       false,
       -1,
       {"native 0", "native 0", "native 0"},
       {"XFER NATIVE 1 XFERDONE 300x75", "ENDXFER " + kUnknown, "XFER NATIVE 2 XFERDONE 300x75",
        "ENDXFER " + kUnknown, "XFER NATIVE 3 XFERDONE 300x75", "ENDXFER 0", "DISABLEDS"}},
      {"duplex",
       "feeder=duplex\nsheets=2\n",
       true,
       true,
       -1,
       {"native 0", "native 0", "native 0", "native 0"},
       {}},
      {"count reached first",
       "feeder=simplex\nsheets=5\n",
       true,
       false,
       2,
       {"native 0", "native 0"},
       {"XFER NATIVE 1 XFERDONE 300x75", "ENDXFER 1", "XFER NATIVE 2 XFERDONE 300x75", "ENDXFER 0",
        "DISABLEDS"}},
      {"empty from the start",
       "feeder=simplex\nsheets=0\n",
       true,
       false,
       -1,
       {"error 0 1 29"},
       {"XFER NATIVE 1 FAILURE 300x75", "ENDXFER 0", "DISABLEDS"}},
      {"jam at the third",
       "feeder=duplex\nsheets=5\nfault_at=3\n",
       true,
       false,
       -1,
       {"native 0", "native 0", "error 0 1 20"},
       {"XFER NATIVE 1 XFERDONE 300x75", "ENDXFER " + kUnknown, "XFER NATIVE 2 XFERDONE 300x75",
        "ENDXFER " + kUnknown, "XFER NATIVE 3 FAILURE 300x75", "ENDXFER 0", "DISABLEDS"}},
      {"cover open",
       "feeder=simplex\nfault=cover_open\nfault_at=1\n",
       true,
       false,
       -1,
       {"error 0 1 24"},
       {}},
      {"double feed",
       "feeder=simplex\nfault=double_feed\nfault_at=2\n",
       true,
       false,
       -1,
       {"native 0", "error 0 1 21"},
       {}},
      // Without the feeder enabled the glass scans its one image, unnumbered.
      {"feeder left off", "feeder=duplex\nsheets=0\n", false, false, 0, {"native 0"}, {}},
  };
  InstallManager(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddVirtualSource(root_, "a", std::string(c.config) + "log=a.log\n");
    std::error_code ignored;
    fs::remove(root_ / "twain_32" / "a.log", ignored);
    events_.clear();
    bitmaps_.clear();
    TwainComponent& component = Open();
    RecordEvents(component);
    int done = 0;
    // Reading the log inside the handler is what proves the order: looked at after the loop has
    // run, DISABLEDS would be there either way.
    component.OnSourceTransfersDone = [&](TwainComponent&, int index) {
      EXPECT_EQ(index, 0);
      const auto log = Lines(root_ / "twain_32" / "a.log");
      EXPECT_EQ(log.back(), "DISABLEDS");  // the source is disabled by then
      ++done;
    };
    TwainSource* s = component.Source(0);
    ASSERT_TRUE(s->Open());
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_XRESOLUTION, 75));
    ASSERT_TRUE(s->SetOneValueFix32(ICAP_YRESOLUTION, 75));
    // 4 x 1 inches at 75 dpi give the 300x75 in the expected logs, and enough height for the row
    // that PageMark reads.
    ASSERT_TRUE(s->SetImageLayout(0, 0, 4, 1));
    // The feeder is switched on before duplex, which concerns the sheets it feeds.
    if (c.feeder) ASSERT_TRUE(s->SetOneValueBool(CAP_FEEDERENABLED, true));
    if (c.duplex) ASSERT_TRUE(s->SetOneValueBool(CAP_DUPLEXENABLED, true));
    // 0 is the mark for leaving the count alone and is not sent to the source.
    if (c.xfer_count != 0) ASSERT_TRUE(s->SetOneValueInt16(CAP_XFERCOUNT, c.xfer_count));
    ASSERT_TRUE(s->Enable(false, false));
    RunTransfers();
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(done, 1);  // once, after the last image's event
    for (std::size_t i = 0; i < bitmaps_.size(); ++i) {
      // The first image has one square, the second two, so a lost, repeated or swapped image shows
      // up. Failed images are not in bitmaps_, and an image from the glass has no squares.
      EXPECT_EQ(PageMark(bitmaps_[i]), c.feeder ? static_cast<int>(i) + 1 : 0) << "image " << i;
    }
    if (!c.log.empty()) {
      const auto log = Lines(root_ / "twain_32" / "a.log");
      // The space in the prefix and the match at the start of the line keep ENDXFER and the
      // XFERCOUNT settings out, so the comparison begins with the first image.
      const auto first = std::find_if(
          log.begin(), log.end(), [](const std::string& l) { return l.rfind("XFER ", 0) == 0; });
      EXPECT_EQ(std::vector<std::string>(first, log.end()), c.log);
    }
    // The scanner is free again: the stack is put back and the next batch starts afresh.
    EXPECT_TRUE(s->IsOpen());
    EXPECT_TRUE(s->Enable(false, false));
    component_.reset();
  }
}

// The three sources have no feeder, an empty simplex feeder and a loaded duplex feeder. Each must
// report what it has and refuse to switch on what it lacks.
TEST_F(TwainComponentTest, FeederCapabilitiesSayWhatTheScannerHas) {
  InstallManager(root_);
  AddVirtualSource(root_, "a");
  AddVirtualSource(root_, "b", "feeder=simplex\nsheets=0\n");
  AddVirtualSource(root_, "c", "feeder=duplex\n");
  TwainComponent& c = Open();
  struct Expect {
    int index;
    const char* duplex;  // CAP_DUPLEX
    const char* loaded;  // CAP_FEEDERLOADED
    bool takes_feeder, takes_duplex;
  } expects[] = {
      {0, "0", "0", false, false}, {1, "0", "0", true, false}, {2, "1", "1", true, true}};
  for (const auto& e : expects) {
    SCOPED_TRACE(e.index);
    TwainSource* s = c.Source(e.index);
    ASSERT_TRUE(s->Open());
    CapabilityValue v;
    ASSERT_TRUE(s->GetCapability(CAP_DUPLEX, v));
    EXPECT_EQ(v.items, std::vector<std::string>{e.duplex});
    ASSERT_TRUE(s->GetCapability(CAP_FEEDERLOADED, v));
    EXPECT_EQ(v.items, std::vector<std::string>{e.loaded});
    ASSERT_TRUE(s->GetCapability(CAP_FEEDERENABLED, v));
    EXPECT_EQ(v.items, std::vector<std::string>{"0"});  // the glass until asked
    ASSERT_TRUE(s->GetCapability(CAP_AUTOFEED, v));     // what tells that there is a feeder
    EXPECT_EQ(v.items, std::vector<std::string>{e.takes_feeder ? "1" : "0"});
    // The settings come after all the readings, because they would change what CAP_FEEDERENABLED
    // reports. The return value has to agree with the capabilities just read.
    EXPECT_EQ(s->SetOneValueBool(CAP_FEEDERENABLED, true), e.takes_feeder);
    EXPECT_EQ(s->SetOneValueBool(CAP_DUPLEXENABLED, true), e.takes_duplex);
    EXPECT_EQ(s->SetOneValueBool(CAP_AUTOFEED, true), e.takes_feeder);
    s->Close();
  }
}

// A condition that has no text of its own gives an empty string, which a caller can test for
// before showing anything.
TEST(ScannerConditionTextTest, FeederConditionsHaveTextsAndOthersNone) {
  EXPECT_EQ(ScannerConditionText(TWCC_PAPERJAM), "Paper jam in the document feeder");
  EXPECT_EQ(ScannerConditionText(TWCC_NOMEDIA), "The document feeder is empty");
  EXPECT_EQ(ScannerConditionText(TWCC_INTERLOCK), "The scanner's cover is open");
  EXPECT_EQ(ScannerConditionText(TWCC_BADVALUE), "");
}

}  // namespace
}  // namespace platform::twain
