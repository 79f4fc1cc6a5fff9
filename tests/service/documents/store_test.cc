// The document store: pages copied in whole and private, kept when the scan's image goes, gone
// when the document is removed or its time is up; a failed write leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "service/documents/document_store.h"
#include "service/documents/recognition_pool.h"
#include "tests/service/documents/text_page.h"

namespace quillet::documents {
namespace {
namespace fs = std::filesystem;
using testing::ReadFile;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillet-store-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scans");
    std::ofstream(dir_ / "scans" / "a.jpg", std::ios::binary) << "\xFF\xD8 first page";
    std::ofstream(dir_ / "scans" / "b.jpg", std::ios::binary) << "\xFF\xD8 second page";
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(StoreTest, PagesArePrivateCopiesThatOutliveTheScan) {
  DocumentStore store(dir_ / "documents", std::chrono::hours(24));
  store.Prepare();
  EXPECT_EQ(Mode(dir_ / "documents"), 0700u);
  const std::string id = store.Create().value();
  EXPECT_TRUE(IsDocumentId(id));
  EXPECT_EQ(Mode(store.Folder(id)), 0700u);
  EXPECT_EQ(store.AddPage(id, dir_ / "scans" / "a.jpg"), 1);
  EXPECT_EQ(store.AddPage(id, dir_ / "scans" / "b.jpg"), 2);
  // The image clean-up removes the scans; the pages stay.
  fs::remove_all(dir_ / "scans");
  ASSERT_TRUE(store.Page(id, 1));
  EXPECT_EQ(ReadFile(*store.Page(id, 1)), "\xFF\xD8 first page");
  EXPECT_EQ(Mode(*store.Page(id, 2)), 0600u);
  // Numbers are never given twice, even after a removal, so a page's address stays its own.
  EXPECT_TRUE(store.RemovePage(id, 2));
  EXPECT_FALSE(store.Page(id, 2));
  std::ofstream(dir_ / "c.jpg") << "third";
  EXPECT_EQ(store.AddPage(id, dir_ / "c.jpg"), 3);
  EXPECT_EQ(store.AddPage(id, dir_ / "c.jpg"), 4);
  // A restart: a new store over the same folder finds the document.
  DocumentStore again(dir_ / "documents", std::chrono::hours(24));
  again.Prepare();
  EXPECT_TRUE(again.Use(id));
  EXPECT_TRUE(again.Page(id, 1));
  EXPECT_TRUE(again.Remove(id));
  EXPECT_FALSE(fs::exists(again.Folder(id)));
  EXPECT_FALSE(again.Use(id));
}

TEST_F(StoreTest, IdsAreUnguessableAndOnlyIdsReachTheDisk) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(NewDocumentId());
  EXPECT_EQ(ids.size(), 200u);
  DocumentStore store(dir_ / "documents", std::chrono::hours(1));
  store.Prepare();
  for (const char* bad :
       {"", "..", "../scans", "0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef/.."}) {
    EXPECT_FALSE(IsDocumentId(bad)) << bad;
    EXPECT_FALSE(store.Use(bad)) << bad;
    EXPECT_FALSE(store.Remove(bad)) << bad;
    EXPECT_THROW(store.AddPage(bad, dir_ / "scans" / "a.jpg"), StorageError) << bad;
  }
  EXPECT_TRUE(fs::exists(dir_ / "scans" / "a.jpg"));
}

TEST_F(StoreTest, DocumentsNotUsedForTheirKeepTimeAreRemoved) {
  DocumentStore store(dir_ / "documents", std::chrono::hours(24));
  store.Prepare();
  const std::string old_id = store.Create().value(), fresh_id = store.Create().value();
  store.AddPage(old_id, dir_ / "scans" / "a.jpg");
  fs::last_write_time(store.Folder(old_id),
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(store.Folder(fresh_id),
                      fs::file_time_type::clock::now() - std::chrono::hours(23));
  store.RemoveExpired();
  EXPECT_FALSE(fs::exists(store.Folder(old_id)));
  EXPECT_TRUE(fs::exists(store.Folder(fresh_id)));
  // A use starts its time again.
  EXPECT_TRUE(store.Use(fresh_id));
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(store.Folder(fresh_id)),
            std::chrono::minutes(1));
}

// A document takes pages up to its bound and then refuses them without a copy; a client takes
// documents up to its bound, counted by its address only, and a removed or expired document
// frees its place.
TEST_F(StoreTest, PagesPerDocumentAndDocumentsPerClientAreBounded) {
  DocumentStore store(dir_ / "documents", std::chrono::hours(24));
  store.Prepare();
  const std::string id = store.Create("192.0.2.7").value();
  for (int i = 1; i <= kMaxPagesPerDocument; ++i) {
    ASSERT_EQ(store.AddPage(id, dir_ / "scans" / "a.jpg"), i);
  }
  EXPECT_EQ(store.AddPage(id, dir_ / "scans" / "a.jpg"), 0);
  EXPECT_FALSE(store.Page(id, kMaxPagesPerDocument + 1));
  // A removed page makes room again, under a number never given before.
  EXPECT_TRUE(store.RemovePage(id, 5));
  EXPECT_EQ(store.AddPage(id, dir_ / "scans" / "a.jpg"), kMaxPagesPerDocument + 1);

  std::vector<std::string> mine{id};
  for (int i = 1; i < 3; ++i) mine.push_back(store.Create("192.0.2.7", 3).value());
  EXPECT_FALSE(store.Create("192.0.2.7", 3));
  EXPECT_TRUE(store.Create("192.0.2.70", 3));  // another client, however alike its address
  EXPECT_TRUE(store.Remove(mine[1]));
  EXPECT_TRUE(store.Create("192.0.2.7", 3));
  fs::last_write_time(store.Folder(mine[2]),
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  store.RemoveExpired();
  EXPECT_TRUE(store.Create("192.0.2.7", 3));
  EXPECT_FALSE(store.Create("192.0.2.7", 3));
}

TEST_F(StoreTest, AWriteThatFailsLeavesNoFileAndSaysSo) {
  DocumentStore store(dir_ / "documents", std::chrono::hours(24));
  store.Prepare();
  const std::string id = store.Create().value();
  std::ofstream(dir_ / "big.jpg", std::ios::binary) << std::string(200000, 'x');
  // A file size limit makes the write fail part way, as a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  low.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &low);
  EXPECT_THROW(store.AddPage(id, dir_ / "big.jpg"), StorageError);
  setrlimit(RLIMIT_FSIZE, &old);
  for (const auto& e : fs::directory_iterator(store.Folder(id))) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".jpg")) << e.path();
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
  EXPECT_EQ(store.AddPage(id, dir_ / "scans" / "a.jpg"), 2);
}

TEST_F(StoreTest, ExclusiveWritesNeverReplaceAFile) {
  std::ofstream(dir_ / "taken.pdf") << "someone's file";
  EXPECT_FALSE(WriteFileAtomically(dir_ / "taken.pdf", "new", true));
  EXPECT_EQ(ReadFile(dir_ / "taken.pdf"), "someone's file");
  EXPECT_TRUE(WriteFileAtomically(dir_ / "free.pdf", "new", true));
  EXPECT_EQ(ReadFile(dir_ / "free.pdf"), "new");
  EXPECT_EQ(Mode(dir_ / "free.pdf"), 0600u);
  // Nothing hidden is left beside them.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

TEST(RecognitionPoolTest, PagesRunInTheBackgroundAndFailuresAreTriedAgain) {
  const fs::path dir = fs::temp_directory_path() / ("quillet-pool-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "1.jpg") << "x";
  std::ofstream(dir / "2.jpg") << "x";
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  {
    RecognitionPool pool(2, [&](const fs::path& page, const std::string& languages) {
      std::unique_lock lock(m);
      ++calls;
      cv.wait(lock, [&] { return release; });
      if (page.filename() == "2.jpg" && calls <= 2) throw std::runtime_error("no");
      std::ofstream(TextFile(page, languages)) << "1 1\n";
    });
    pool.Request(dir / "1.jpg", "eng");
    pool.Request(dir / "1.jpg", "eng");  // once only
    pool.Request(dir / "2.jpg", "eng");
    EXPECT_NE(pool.State(dir / "1.jpg", "eng"), TextState::kNone);
    EXPECT_NE(pool.State(dir / "1.jpg", "eng"), TextState::kDone);
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    auto wait_for = [&](const fs::path& p, TextState s) {
      for (int i = 0; i < 2000 && pool.State(p, "eng") != s; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return pool.State(p, "eng");
    };
    EXPECT_EQ(wait_for(dir / "1.jpg", TextState::kDone), TextState::kDone);
    EXPECT_EQ(wait_for(dir / "2.jpg", TextState::kFailed), TextState::kFailed);
    pool.Request(dir / "2.jpg", "eng");
    EXPECT_EQ(wait_for(dir / "2.jpg", TextState::kDone), TextState::kDone);
    EXPECT_EQ(calls, 3);
    // Another language is another text.
    EXPECT_EQ(pool.State(dir / "1.jpg", "deu"), TextState::kNone);
  }
  fs::remove_all(dir);
}

// Work queued behind a page that is being read must still run when the pool stops: an eSCL
// client waits for it. Pages still queued are simply dropped.
TEST(RecognitionPoolTest, WorkQueuedAtShutdownIsRunThereAndPagesAreDropped) {
  const fs::path dir =
      fs::temp_directory_path() / ("quillet-pool-stop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "1.jpg") << "x";
  std::ofstream(dir / "2.jpg") << "x";
  std::mutex m;
  std::condition_variable cv;
  bool running = false, release = false;
  std::vector<std::string> read;
  RecognitionPool pool(1, [&](const fs::path& page, const std::string&) {
    std::unique_lock lock(m);
    read.push_back(page.filename());
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  pool.Request(dir / "1.jpg", "eng");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running; });
  }
  pool.Request(dir / "2.jpg", "eng");
  std::thread::id ran_on;
  ASSERT_TRUE(pool.Post([&] { ran_on = std::this_thread::get_id(); }));
  std::thread stopper([&] { pool.Shutdown(); });
  // Once Post is refused the pool has taken its queue; only then may the page being read end.
  while (pool.Post([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  const std::thread::id stopper_id = stopper.get_id();
  stopper.join();
  EXPECT_EQ(ran_on, stopper_id);
  EXPECT_EQ(read, std::vector<std::string>{"1.jpg"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::documents
