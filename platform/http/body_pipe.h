// A reply body that is made while it is sent: a producer on a thread of its own appends bytes,
// the connection sends them as they come (HTTP/1.1 chunked transfer) and ends the body when the
// producer says it is whole. The producer waits while `capacity` bytes wait to be sent, so a slow
// client holds back a fast producer instead of filling memory; once the connection has gone the
// producer's writes fail, so it can stop. A producer that cannot complete the body says so, and
// the connection ends without the last chunk: the client sees an incomplete reply, never a short
// one that looks whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::http {

class BodyPipe {
 public:
  explicit BodyPipe(std::size_t capacity = std::size_t{1} << 20);
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Producer side; never on the connection's event loop (Write may wait). A producer ends with
  // Finish or Fail on every path, or the connection waits for it until the server stops.
  // Appends `bytes`, waiting while the pipe holds `capacity` bytes or more. False once the
  // connection has given the body up: nothing more will be sent.
  bool Write(std::string_view bytes);
  // The body is whole.
  void Finish();
  // The body cannot be completed.
  void Fail();
  bool Abandoned();

  // Connection side.
  enum class Take {
    kData,    // `out` holds the next bytes
    kWait,    // nothing yet: `ready` runs once, on the producer's thread, when there is
    kEnd,     // the body is whole and all of it taken
    kFailed,  // the producer failed
  };
  // Moves what waits into `out` (replacing its contents). `ready` is kept only on kWait.
  Take TakeOrWait(std::string& out, std::function<void()> ready);
  // The connection has ended (or never sends the body): writes fail from now on, a waiting
  // producer wakes, a `ready` not yet run is dropped.
  void Abandon();

 private:
  void Wake(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::string waiting_;
  std::function<void()> ready_;
  bool finished_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
};

}  // namespace platform::http
