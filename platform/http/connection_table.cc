#include "platform/http/connection_table.h"

#include <utility>

namespace platform::http {

bool ConnectionTable::RoomToAccept() {
  // Below the bound, as nearly always: no lock (Admit makes room should two loops race past it).
  if (open_.load(std::memory_order_relaxed) < bounds_.in_all) return true;
  std::lock_guard lock(mutex_);
  if (open_ < bounds_.in_all) return true;
  // A connection still waiting for its request gives way once a client is there (Admit).
  Prune(nullptr);
  if (!waiting_.empty()) return true;
  held_back_ = true;
  return false;
}

ConnectionTable::Verdict ConnectionTable::Admit(Member& m, const std::string& address,
                                                Clock::time_point now) {
  std::shared_ptr<Member> victim, overrun;
  {
    std::lock_guard lock(mutex_);
    Address& a = addresses_[address];
    if (a.open >= bounds_.per_address) {
      victim = TakeOldestWaiting(&a, now - bounds_.stale_after);
      if (!victim && a.handling >= bounds_.per_address) return Verdict::kRefused;
    }
    // At the bound in all the server is overrun: whoever waits longest gives way, fresh or not.
    if (open_ >= bounds_.in_all) overrun = TakeOldestWaiting(nullptr, Clock::time_point::max());
    m.address_ = address;
    m.since_ = now;
    m.counted_ = true;
    m.waiting_ = true;
    m.complete_.store(false, std::memory_order_relaxed);
    m.handling_ = false;
    all_.push_back(m);
    waiting_.push_back(m);
    a.waiting.push_back(m);
    ++a.open;
    ++open_;
  }
  if (victim) victim->Evict();
  if (overrun) overrun->Evict();
  return Verdict::kAdmitted;
}

void ConnectionTable::Handling(Member& m, bool handling) {
  std::lock_guard lock(mutex_);
  if (!m.counted_ || m.handling_ == handling) return;
  m.handling_ = handling;
  Address& a = addresses_[m.address_];
  if (handling) {
    ++a.handling;
  } else {
    --a.handling;
  }
}

void ConnectionTable::Release(Member& m) {
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    if (!m.counted_) return;
    Uncount(m);
    room = std::exchange(held_back_, false);
  }
  if (room && room_made_) room_made_();
}

std::vector<std::shared_ptr<ConnectionTable::Member>> ConnectionTable::Everyone() {
  std::vector<std::shared_ptr<Member>> everyone;
  std::lock_guard lock(mutex_);
  everyone.reserve(open_);
  for (Member& m : all_) {
    if (auto kept = m.Keep()) everyone.push_back(std::move(kept));
  }
  return everyone;
}

std::size_t ConnectionTable::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionTable::WaitUntilEmpty() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [this] { return open_ == 0; });
}

void ConnectionTable::Unwait(Member& m, Address& a) {
  if (!m.waiting_) return;
  m.waiting_ = false;
  waiting_.erase(waiting_.iterator_to(m));
  a.waiting.erase(a.waiting.iterator_to(m));
}

void ConnectionTable::Prune(Address* a) {
  while (true) {
    Member* front = nullptr;
    if (a) {
      if (!a->waiting.empty()) front = &a->waiting.front();
    } else if (!waiting_.empty()) {
      front = &waiting_.front();
    }
    if (!front || !front->complete_.load(std::memory_order_acquire)) return;
    Unwait(*front, a ? *a : addresses_[front->address_]);
  }
}

void ConnectionTable::Uncount(Member& m, bool erase_empty) {
  const auto it = addresses_.find(m.address_);
  Address& a = it->second;
  Unwait(m, a);
  if (m.handling_) --a.handling;
  m.handling_ = false;
  m.counted_ = false;
  all_.erase(all_.iterator_to(m));
  if (--a.open == 0 && erase_empty) addresses_.erase(it);
  if (--open_ == 0) empty_.notify_all();
}

std::shared_ptr<ConnectionTable::Member> ConnectionTable::TakeOldestWaiting(
    Address* a, Clock::time_point stale_before) {
  while (true) {
    Prune(a);
    Member* oldest = nullptr;
    if (a) {
      if (!a->waiting.empty()) oldest = &a->waiting.front();
    } else if (!waiting_.empty()) {
      oldest = &waiting_.front();
    }
    if (!oldest || oldest->since_ > stale_before) return nullptr;
    // Uncounted now, before the client sees it closed, so that the room is there at once.
    std::shared_ptr<Member> kept = oldest->Keep();
    // The address's entry stays, even when emptied: the caller is about to count one in.
    Uncount(*oldest, a == nullptr);
    if (kept) return kept;
    // One whose last owner is going is ending anyway; look at the next.
  }
}

}  // namespace platform::http
