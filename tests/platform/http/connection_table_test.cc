#include "platform/http/connection_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionTable::Clock;

struct Fake : ConnectionTable::Member, std::enable_shared_from_this<Fake> {
  explicit Fake(ConnectionTable& table) : table(table) {}
  ~Fake() override { table.Release(*this); }
  std::shared_ptr<Member> Keep() override { return shared_from_this(); }
  void Evict() override { evicted = true; }
  ConnectionTable& table;
  bool evicted = false;
};

// A table and the connections it was shown, each admitted at a time of the test's choosing.
class Table {
 public:
  explicit Table(ConnectionTable::Bounds bounds) : table_(bounds) {}
  // Admits a connection from `address` at `at` after the start.
  Fake& Connect(const std::string& address, Clock::duration at,
                ConnectionTable::Verdict expected = ConnectionTable::Verdict::kAdmitted) {
    auto fake = std::make_shared<Fake>(table_);
    EXPECT_EQ(table_.Admit(*fake, address, start_ + at), expected) << address;
    fakes_.push_back(fake);
    return *fake;
  }
  ConnectionTable& operator*() { return table_; }
  ConnectionTable* operator->() { return &table_; }

 private:
  ConnectionTable table_;
  const Clock::time_point start_ = Clock::now();
  std::vector<std::shared_ptr<Fake>> fakes_;
};

TEST(ConnectionTableTest, FreshConnectionsBeyondTheAddressBoundAreAdmittedNotEvicted) {
  Table t({.in_all = 1000, .per_address = 4, .stale_after = 1s});
  std::vector<Fake*> quick;
  for (int i = 0; i < 256; ++i) quick.push_back(&t.Connect("192.0.2.1", i * 1ms));
  for (Fake* f : quick) EXPECT_FALSE(f->evicted);
  EXPECT_EQ(t->Open(), 256u);
}

TEST(ConnectionTableTest, StaleConnectionsOfTheAddressGiveWayLongestFirst) {
  Table t({.in_all = 1000, .per_address = 3, .stale_after = 1s});
  Fake& a = t.Connect("192.0.2.1", 0s);
  Fake& b = t.Connect("192.0.2.1", 100ms);
  Fake& sent = t.Connect("192.0.2.1", 50ms);
  t->RequestComplete(sent);                  // a whole request: never a candidate
  Fake& other = t.Connect("192.0.2.9", 0s);  // another address is no candidate either
  t.Connect("192.0.2.1", 2s);
  EXPECT_TRUE(a.evicted);
  EXPECT_FALSE(b.evicted);
  t.Connect("192.0.2.1", 3s);
  EXPECT_TRUE(b.evicted);
  EXPECT_FALSE(sent.evicted);
  EXPECT_FALSE(other.evicted);
  // The evicted ones were uncounted at once, before they have closed.
  EXPECT_EQ(t->Open(), 4u);
}

TEST(ConnectionTableTest, AddressWhoseRequestsFillTheHandlersIsRefused) {
  Table t({.in_all = 1000, .per_address = 2, .stale_after = 0s});
  for (int i = 0; i < 2; ++i) {
    Fake& f = t.Connect("192.0.2.1", 0s);
    t->RequestComplete(f);
    t->Handling(f, true);
  }
  t.Connect("192.0.2.1", 1s, ConnectionTable::Verdict::kRefused);
  t.Connect("192.0.2.2", 1s);  // another machine still is served
}

TEST(ConnectionTableTest, AtTheBoundInAllTheLongestWaitingGivesWayOrTheBacklogHolds) {
  Table t({.in_all = 3, .per_address = 64, .stale_after = 1s});
  Fake& old = t.Connect("192.0.2.1", 0s);
  Fake& busy = t.Connect("192.0.2.2", 0s);
  t->RequestComplete(busy);
  Fake& young = t.Connect("192.0.2.3", 10ms);
  ASSERT_TRUE(t->RoomToAccept());
  Fake& fourth = t.Connect("192.0.2.4", 20ms);  // overrun: the oldest waiting goes, however fresh
  EXPECT_TRUE(old.evicted);
  EXPECT_FALSE(young.evicted);
  t->RequestComplete(young);
  t->RequestComplete(fourth);
  EXPECT_FALSE(t->RoomToAccept());  // nothing left that may give way

  bool room = false;
  t->OnRoomMade([&] { room = true; });
  t->Release(busy);
  EXPECT_TRUE(room);
  EXPECT_TRUE(t->RoomToAccept());
}

TEST(ConnectionTableTest, ReleaseIsIdempotentAndEveryoneListsTheCounted) {
  Table t({.in_all = 10, .per_address = 10, .stale_after = 1s});
  Fake& a = t.Connect("2001:db8::1", 0s);
  t.Connect("2001:db8::1", 0s);
  t->Release(a);
  t->Release(a);
  EXPECT_EQ(t->Open(), 1u);
  EXPECT_EQ(t->Everyone().size(), 1u);
}

}  // namespace
}  // namespace platform::http
