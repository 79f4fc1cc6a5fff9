// The SANE bridge over a backend of the tests' own that can be unplugged and plugged back and
// has a duplex feeder (vanishing_backend.cc), loaded by libsane from a SANE configuration folder
// of this test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/twain/component.h"
#include "platform/twain/dib.h"
#include "platform/twain/source_plugin.h"
#include "platform/twain/testing/machine_setup.h"
#include "platform/twain/twain.h"

// libsane leaks a few strdup'ed strings each time it is initialised from a library that is later
// unloaded; see test_backend_test.cc.
extern "C" const char* __lsan_default_suppressions() { return "leak:strdup\n"; }

namespace {
namespace fs = std::filesystem;
using platform::twain::NativeBitmap;
using platform::twain::TwainComponent;
using platform::twain::TwainSource;

// libsane reads SANE_CONFIG_DIR once per process: one folder for the whole test.
class VanishingMachine : public testing::Environment {
 public:
  static fs::path root() { return dir() / "root"; }
  // Plugs the scanner in at `address`, or (address 0) unplugs it.
  static void Plug(int address, const std::string& more = "") {
    std::ofstream(dir() / "sane" / "vanishing.conf")
        << "present " << (address != 0 ? "yes" : "no") << "\naddress " << address << "\n"
        << more;
  }

  void SetUp() override {
    char pattern[] = "/tmp/quillet-twain-replug-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir() = pattern;
    fs::create_directories(root());
    fs::create_directories(dir() / "sane");
    std::ofstream(dir() / "sane" / "dll.conf") << "vanishing\n";
    Plug(5);
    setenv("SANE_CONFIG_DIR", (dir() / "sane").c_str(), 1);
    // The dll backend looks for libsane-vanishing.so.1 in these folders too.
    setenv("LD_LIBRARY_PATH", QUILLET_VANISHING_BACKEND_DIR, 1);
    setenv("QUILLET_ROOT", root().c_str(), 1);
    platform::twain::testing::InstallManager(root());
    platform::twain::testing::AddSaneBridge(root(), "sane");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
  }

 private:
  static fs::path& dir() {
    static fs::path d;
    return d;
  }
};

const testing::Environment* const kMachine =
    testing::AddGlobalTestEnvironment(new VanishingMachine);

// The component's own thread, played by the test.
class Loop {
 public:
  platform::twain::Poster poster() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(f));
      }
      wake_.notify_one();
    };
  }
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// The first sample of a grey DIB: the backend fills a page with its number times 10.
int PageNumber(const NativeBitmap& b) {
  platform::twain::BitmapInfoHeader h;
  std::memcpy(&h, b.dib.data(), sizeof h);
  const std::uint8_t* palette = b.dib.data() + h.biSize;
  const std::uint8_t* rows = palette + 4 * platform::twain::DibPaletteEntries(h);
  return palette[4 * rows[0]] / 10;
}

struct Scan {
  std::vector<int> pages;             // page numbers, in the order delivered
  std::vector<std::uint16_t> errors;  // condition codes
};

class VanishingScanner : public testing::Test {
 protected:
  void SetUp() override {
    VanishingMachine::Plug(5);
    twain_ = std::make_unique<TwainComponent>(loop_.poster());
    ASSERT_TRUE(twain_->LoadLibrary());
    ASSERT_TRUE(twain_->LoadSourceManager());
    ASSERT_EQ(twain_->SourceCount(), 1);
  }

  // What the service does for a scan: the source opened afresh, set up and enabled. An empty
  // list of pages and errors means the opening failed.
  // `stall`: the source's CAP_QUILLET_READSTALL, in seconds.
  Scan ScanOnce(bool feeder = false, bool duplex = false, bool reopen = true, int stall = 0) {
    Scan scan;
    TwainSource& source = *twain_->Source(0);
    if (reopen && source.IsOpen()) source.Close();
    if (!source.Open()) return scan;
    EXPECT_TRUE(source.SetOneValueUInt16(ICAP_XFERMECH, TWSX_NATIVE));
    EXPECT_TRUE(source.SetOneValueFix32(ICAP_XRESOLUTION, 50));
    if (stall > 0) {
      EXPECT_TRUE(source.SetOneValueUInt16(CAP_QUILLET_READSTALL, static_cast<TW_UINT16>(stall)));
    }
    EXPECT_TRUE(source.SetOneValueBool(CAP_FEEDERENABLED, feeder));
    if (feeder) {
      EXPECT_TRUE(source.SetOneValueBool(CAP_DUPLEXENABLED, duplex));
      EXPECT_TRUE(source.SetOneValueInt16(CAP_XFERCOUNT, -1));
    }
    bool done = false;
    twain_->OnTwainAcquire = [&](TwainComponent&, int, const NativeBitmap& b, bool&) {
      scan.pages.push_back(PageNumber(b));
    };
    twain_->OnAcquireError = [&](TwainComponent&, int, std::uint16_t, std::uint16_t cc) {
      scan.errors.push_back(cc);
    };
    // Each further page is a task of its own: the scan is over once the transfers are.
    twain_->OnSourceTransfersDone = [&](TwainComponent&, int) { done = true; };
    EXPECT_TRUE(source.Enable(false, false));
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    twain_->OnSourceTransfersDone = nullptr;  // `done` goes with this call
    return scan;
  }

  Loop loop_;
  std::unique_ptr<TwainComponent> twain_;
};

TEST_F(VanishingScanner, UnpluggedAndPluggedBackItScansAgainUnderItsName) {
  EXPECT_EQ(twain_->Source(0)->ProductName(), "Quillet Vanishing Scanner");
  EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});

  twain_->Source(0)->Close();
  VanishingMachine::Plug(0);
  EXPECT_FALSE(twain_->Source(0)->Open());
  EXPECT_NE(twain_->LastError().find("TWCC_CHECKDEVICEONLINE"), std::string::npos)
      << twain_->LastError();
  EXPECT_FALSE(twain_->Source(0)->Open());  // still away

  // Back on another bus address, so under another SANE device name: the same source finds it.
  VanishingMachine::Plug(9);
  EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});
  EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});
  EXPECT_EQ(twain_->SourceCount(), 1);
}

TEST_F(VanishingScanner, GoneDuringASessionIsReportedThenFoundAtTheNextOpening) {
  TwainSource& source = *twain_->Source(0);
  ASSERT_TRUE(source.Open());
  VanishingMachine::Plug(0);
  ASSERT_TRUE(source.Enable(false, false));
  std::vector<std::uint16_t> errors;
  twain_->OnAcquireError = [&](TwainComponent&, int, std::uint16_t, std::uint16_t cc) {
    errors.push_back(cc);
  };
  ASSERT_TRUE(loop_.RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::uint16_t>{TWCC_CHECKDEVICEONLINE});
  source.Close();

  VanishingMachine::Plug(12);
  EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});
}

struct BatchCase {
  const char* name;
  const char* conf;
  bool duplex;
  std::vector<int> pages;
  std::vector<std::uint16_t> errors;
};

TEST_F(VanishingScanner, FeederBatchesKeepEveryPageInOrderUpToAJam) {
  const BatchCase cases[] = {
      {"simplex", "sheets 3\n", false, {1, 2, 3}, {}},
      {"duplex", "sheets 3\n", true, {1, 2, 3, 4, 5, 6}, {}},
      {"jam at the fourth", "sheets 6\njam_at 4\n", false, {1, 2, 3}, {TWCC_PAPERJAM}},
      {"jam on a back", "sheets 3\njam_at 2\n", true, {1}, {TWCC_PAPERJAM}},
      {"empty", "sheets 0\n", false, {}, {TWCC_NOMEDIA}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    VanishingMachine::Plug(5, c.conf);
    const Scan scan = ScanOnce(/*feeder=*/true, c.duplex);
    EXPECT_EQ(scan.pages, c.pages);
    EXPECT_EQ(scan.errors, c.errors);
    // The scanner is free again: the next scan from the glass works.
    VanishingMachine::Plug(5);
    EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});
  }
}

// The feeder left empty by a batch, the glass of the same opening still scans: the device's
// source goes back to what it was at opening.
TEST_F(VanishingScanner, GlassAfterABatchOfTheSameOpeningScansTheGlass) {
  EXPECT_EQ(ScanOnce(/*feeder=*/true).pages, (std::vector<int>{1, 2, 3}));
  const Scan glass = ScanOnce(/*feeder=*/false, /*duplex=*/false, /*reopen=*/false);
  EXPECT_EQ(glass.pages, std::vector<int>{4});
  EXPECT_TRUE(glass.errors.empty());
}

// A driver hung in its read (halfway through a page): once no read has returned for the source's
// stall limit, the page is cancelled and its transfer fails, so that the application's thread
// goes on; the pages before it stay, and the device scans again afterwards.
TEST_F(VanishingScanner, AReadThatHangsEndsAsAFailedTransferAfterTheStallLimit) {
  struct HangCase {
    const char* name;
    const char* conf;
    bool feeder;
    std::vector<int> pages;
  };
  const HangCase cases[] = {
      {"glass", "hang_at 1\n", false, {}},
      {"third page of a batch", "sheets 5\nhang_at 3\n", true, {1, 2}},
  };
  for (const HangCase& c : cases) {
    SCOPED_TRACE(c.name);
    VanishingMachine::Plug(5, c.conf);
    const Scan scan = ScanOnce(c.feeder, /*duplex=*/false, /*reopen=*/true, /*stall=*/1);
    EXPECT_EQ(scan.pages, c.pages);
    EXPECT_EQ(scan.errors, std::vector<std::uint16_t>{TWCC_OPERATIONERROR});
    VanishingMachine::Plug(5);
    EXPECT_EQ(ScanOnce().pages, std::vector<int>{1});
  }
}

}  // namespace
