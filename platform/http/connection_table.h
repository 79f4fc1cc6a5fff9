// The bounds on open connections, in all and per client address, and which connection gives way
// when a bound is reached. Apart from the sockets, so that the rules are tested alone.
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::http {

namespace bi = boost::intrusive;
struct AllTag;
struct WaitTag;
struct AddressTag;

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::size_t in_all = 4096;
    std::size_t per_address = 64;
    // Past the per-address bound, only a connection that has sent nothing whole for this long
    // gives way: a fresh one is most likely a quick client that is about to send.
    Clock::duration stale_after = std::chrono::seconds(1);
  };

  // A connection as the table sees it. The table keeps plain pointers: a member is uncounted
  // (Release) before it is destroyed.
  class Member : public bi::list_base_hook<bi::tag<AllTag>>,
                 public bi::list_base_hook<bi::tag<WaitTag>>,
                 public bi::list_base_hook<bi::tag<AddressTag>> {
   public:
    virtual ~Member() = default;
    // Keeps the member alive while the table hands it out; null when it is already ending.
    virtual std::shared_ptr<Member> Keep() = 0;
    // Asked to close: called without the table's lock, on the thread that made room.
    virtual void Evict() = 0;

   private:
    friend class ConnectionTable;
    std::string address_;
    Clock::time_point since_{};
    bool counted_ = false;
    bool waiting_ = false;  // on the waiting lists
    // Has sent a whole request. Set without the lock (once per request, on the busy path); a
    // member so marked is taken off the waiting lists when they are next looked at.
    std::atomic<bool> complete_{false};
    bool handling_ = false;  // its request occupies a handler thread
  };

  enum class Verdict {
    kAdmitted,
    kRefused,  // its address's connections are all at work: closed at once
  };

  explicit ConnectionTable(Bounds bounds) : bounds_(bounds) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Whether another connection may be accepted now: below the bound in all, or with a connection
  // that can give way. false: further clients stay in the listen backlog until a connection ends
  // (OnRoomMade).
  bool RoomToAccept();

  // Counts `m` in, from `address`, as waiting for its request since `now`. When the address is at
  // its bound, its connection waiting longest (and at least stale_after) is closed to make room;
  // with none such, the new one is admitted above the bound unless the address's requests occupy
  // as many handler threads as the bound allows. At the bound in all, the connection of any
  // address that has waited longest is closed.
  Verdict Admit(Member& m, const std::string& address, Clock::time_point now);

  // The member has sent its whole request: it no longer gives way to others. Takes no lock.
  void RequestComplete(Member& m) { m.complete_.store(true, std::memory_order_release); }
  // The member's request is on a handler thread (true) or has left it (false).
  void Handling(Member& m, bool handling);
  // Uncounts the member; harmless when it was never counted or is already uncounted.
  void Release(Member& m);

  // Every counted member, kept alive, for closing them all.
  std::vector<std::shared_ptr<Member>> Everyone();
  std::size_t Open() const;
  // Blocks until no member is counted.
  void WaitUntilEmpty();
  // Called (without the lock) when a connection ends while accepting was held back.
  void OnRoomMade(std::function<void()> fn) { room_made_ = std::move(fn); }

 private:
  struct Address {
    std::size_t open = 0;
    std::size_t handling = 0;
    bi::list<Member, bi::base_hook<bi::list_base_hook<bi::tag<AddressTag>>>> waiting;
  };
  using AllList = bi::list<Member, bi::base_hook<bi::list_base_hook<bi::tag<AllTag>>>>;

  // Takes `m` off the waiting lists. Under the lock.
  void Unwait(Member& m, Address& a);
  // Takes the members that have sent their request off the front of the waiting list of `a`
  // (of every address when null). Under the lock.
  void Prune(Address* a);
  // Uncounts `m`, dropping its address's entry once empty when `erase_empty`. Under the lock.
  void Uncount(Member& m, bool erase_empty = true);
  // The oldest live waiting member of `a` (of every address when null) that waits since
  // `stale_before` or earlier, uncounted; null when there is none. Under the lock.
  std::shared_ptr<Member> TakeOldestWaiting(Address* a, Clock::time_point stale_before);

  const Bounds bounds_;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  // Changed under the lock; read without it where a stale value only costs a look under it.
  std::atomic<std::size_t> open_{0};
  bool held_back_ = false;
  AllList all_;  // every counted member
  bi::list<Member, bi::base_hook<bi::list_base_hook<bi::tag<WaitTag>>>> waiting_;  // oldest first
  std::unordered_map<std::string, Address> addresses_;
  std::function<void()> room_made_;
};

}  // namespace platform::http
