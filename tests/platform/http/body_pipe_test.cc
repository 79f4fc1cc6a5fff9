#include "platform/http/body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform::http {
namespace {

// The producer is held back: no take is ever larger than the pipe's capacity, however large the
// producer's writes, and every byte arrives in order.
TEST(BodyPipe, AProducerWaitsForTheConsumerAndNothingIsLost) {
  BodyPipe pipe(1000);
  std::string sent;
  for (int i = 0; i < 7000; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread producer([&] {
    EXPECT_TRUE(pipe.Write(std::string_view(sent).substr(0, 2500)));  // larger than it holds
    EXPECT_TRUE(pipe.Write(std::string_view(sent).substr(2500)));
    pipe.Finish();
  });
  std::string got, piece;
  for (;;) {
    std::atomic<bool> woken{false};
    const BodyPipe::Take take = pipe.TakeOrWait(piece, [&] { woken = true; });
    if (take == BodyPipe::Take::kEnd) break;
    ASSERT_NE(take, BodyPipe::Take::kFailed);
    if (take == BodyPipe::Take::kWait) {
      while (!woken) std::this_thread::yield();
      continue;
    }
    EXPECT_LE(piece.size(), 1000u);
    got += piece;
  }
  producer.join();
  EXPECT_EQ(got, sent);
}

// Once the connection has gone, a producer waiting for room wakes and is told to stop, and later
// writes fail at once; a failure is told to the consumer after the bytes made before it.
TEST(BodyPipe, AbandonStopsTheProducerAndFailureReachesTheConsumer) {
  {
    BodyPipe pipe(10);
    std::thread producer([&] {
      EXPECT_FALSE(pipe.Write(std::string(100, 'x')));
      EXPECT_FALSE(pipe.Write("more"));
    });
    std::string piece;
    while (pipe.TakeOrWait(piece, [] {}) != BodyPipe::Take::kData) std::this_thread::yield();
    pipe.Abandon();
    producer.join();
    EXPECT_TRUE(pipe.Abandoned());
  }
  {
    BodyPipe pipe;
    ASSERT_TRUE(pipe.Write("part"));
    pipe.Fail();
    pipe.Finish();  // too late: the body stays failed
    std::string piece;
    EXPECT_EQ(pipe.TakeOrWait(piece, [] {}), BodyPipe::Take::kData);
    EXPECT_EQ(piece, "part");
    EXPECT_EQ(pipe.TakeOrWait(piece, [] {}), BodyPipe::Take::kFailed);
  }
  {
    // A consumer waiting is woken by the end.
    BodyPipe pipe;
    std::string piece;
    bool woken = false;
    EXPECT_EQ(pipe.TakeOrWait(piece, [&] { woken = true; }), BodyPipe::Take::kWait);
    pipe.Finish();
    EXPECT_TRUE(woken);
    EXPECT_EQ(pipe.TakeOrWait(piece, [] {}), BodyPipe::Take::kEnd);
  }
}

}  // namespace
}  // namespace platform::http
