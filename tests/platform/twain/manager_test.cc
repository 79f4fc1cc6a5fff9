// The source manager through its C entry, as an application that registers no callback would
// use it: enumeration, default, opening rules, the event queue and closing on CLOSEDSM.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/twain/source_plugin.h"
#include "platform/twain/testing/machine_setup.h"
#include "platform/twain/twain.h"

namespace {
namespace fs = std::filesystem;
using platform::twain::testing::AddVirtualSource;
using platform::twain::testing::InstallManager;

// Loads the installed manager library with dlopen and drives it through the one entry point,
// DSM_Entry. Every test gets its own temporary root with two virtual sources: Alpha, which opens,
// and Beta, which is set up to refuse. SetUp leaves the manager open under app_, and TearDown
// closes it and removes the root. Triplets for the manager pass through Manager with a null
// destination, while those for a source call dsm_ directly with the identity taken from Sources.
// After a failure, Condition fetches the reason.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillet-dsm-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and root_ is taken
    // from the pattern only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("QUILLET_ROOT", root_.c_str(), 1);
    InstallManager(root_);
    AddVirtualSource(root_, "a", "product_name=Alpha\nlog=a.log\n");
    AddVirtualSource(root_, "b", "product_name=Beta\nrefuse_open=yes\n");
    library_ = dlopen((root_ / "twain_32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    dsm_ = reinterpret_cast<DSMENTRYPROC>(dlsym(library_, "DSM_Entry"));
    ASSERT_NE(dsm_, nullptr);
    std::snprintf(app_.ProductName, sizeof(app_.ProductName), "test");
    ASSERT_EQ(Manager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    EXPECT_NE(app_.Id, 0u);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, hence the null checks. The library must
    // stay loaded until the manager has been closed through it.
    if (dsm_ != nullptr) Manager(DAT_PARENT, MSG_CLOSEDSM, nullptr);
    if (library_ != nullptr) dlclose(library_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TW_UINT16 Manager(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm_(&app_, nullptr, DG_CONTROL, dat, msg, data);
  }
  // Ask directly after the failing call, since the condition code belongs to the latest failure.
  TW_UINT16 Condition() {
    TW_STATUS status{};
    EXPECT_EQ(Manager(DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }
  std::vector<TW_IDENTITY> Sources() {
    std::vector<TW_IDENTITY> all;
    TW_IDENTITY id{};
    // The loop ends at the first result other than success, so an error looks like the end of the
    // list; callers therefore check the count.
    for (TW_UINT16 msg = MSG_GETFIRST; Manager(DAT_IDENTITY, msg, &id) == TWRC_SUCCESS;
         msg = MSG_GETNEXT) {
      all.push_back(id);
    }
    return all;
  }

  fs::path root_;
  void* library_ = nullptr;
  DSMENTRYPROC dsm_ = nullptr;
  TW_IDENTITY app_{};
};

TEST_F(ManagerTest, EnumeratesWithDistinctIdsAndPicksTheDefault) {
  const auto all = Sources();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_STREQ(all[0].ProductName, "Alpha");
  EXPECT_STREQ(all[1].ProductName, "Beta");
  EXPECT_NE(all[0].Id, all[1].Id);
  EXPECT_NE(all[0].Id, app_.Id);

  TW_IDENTITY id{};
  ASSERT_EQ(Manager(DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Alpha");
  // The temporary stream is closed at the end of this statement, so the name is on disk before the
  // next query, which must pick it up without reopening the manager.
  std::ofstream(root_ / "twain_32" / ".default") << "Beta\n";
  ASSERT_EQ(Manager(DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Beta");

  EXPECT_EQ(Manager(DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BUMMER);
}

TEST_F(ManagerTest, OpensASourceOnceAndPassesOnItsRefusal) {
  auto all = Sources();
  ASSERT_EQ(Manager(DAT_IDENTITY, MSG_OPENDS, &all[0]), TWRC_SUCCESS);
  // Alpha is still open from the line before, so the limit answers here; Beta's own refusal
  // arrives below under a different code.
  EXPECT_EQ(Manager(DAT_IDENTITY, MSG_OPENDS, &all[0]), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_MAXCONNECTIONS);
  EXPECT_EQ(Manager(DAT_IDENTITY, MSG_OPENDS, &all[1]), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
  // A triplet for a source that is not open goes nowhere.
  TW_USERINTERFACE ui{};
  EXPECT_EQ(dsm_(&app_, &all[1], DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
}

TEST_F(ManagerTest, QueuesNotificationsWithoutACallbackAndClosesEverythingOnClose) {
  auto all = Sources();
  ASSERT_EQ(Manager(DAT_IDENTITY, MSG_OPENDS, &all[0]), TWRC_SUCCESS);
  TW_USERINTERFACE ui{};
  ASSERT_EQ(dsm_(&app_, &all[0], DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  TW_EVENT event{};
  TW_UINT16 rc = TWRC_NOTDSEVENT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // TWRC_NOTDSEVENT means nothing is queued yet. Polling every 5 ms stops at the first other
  // result or after 60 seconds, when the ASSERT below fails.
  while (rc == TWRC_NOTDSEVENT && std::chrono::steady_clock::now() < deadline) {
    rc = dsm_(&app_, &all[0], DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    if (rc == TWRC_NOTDSEVENT) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rc, TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_XFERREADY);
  // The notification is delivered once; the next poll finds the queue empty.
  EXPECT_EQ(dsm_(&app_, &all[0], DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);

  // Closing the manager with the source still enabled disables and closes it.
  ASSERT_EQ(Manager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
  std::ifstream log(root_ / "twain_32" / "a.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "DISABLEDS");
  EXPECT_EQ(lines.back(), "CLOSEDS");
  // Open again: a fresh session sees the same sources.
  app_.Id = 0;
  // With the identifier back at zero the application registers anew, and TearDown closes this
  // second session.
  ASSERT_EQ(Manager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(Sources().size(), 2u);
}

}  // namespace
