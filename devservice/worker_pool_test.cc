/*
 * Checks that the pool grows while workers are held, reuses free ones, respects its limit and
 * drains its queue on shutdown. HeldJobs blocks workers on a shared future until the test sets the
 * promise.
 */
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace scribelet::devservice {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until released.
struct HeldJobs {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::function<void()> job() {
    return [this] {
      ++started;
      released.wait();
    };
  }
  bool waitForStarted(int n) {
    // Polls for at most 500 times 10 ms, about 5 s.
    for (int i = 0; i < 500 && started < n; ++i) std::this_thread::sleep_for(10ms);
    return started >= n;
  }
};

TEST(WorkerPool, HeldJobsLeaveRoomForTheNext) {
  HeldJobs held;  // outlives the pool, whose threads run its jobs
  WorkerPool pool;
  for (int i = 0; i < 100; ++i) pool.enqueue(held.job());
  ASSERT_TRUE(held.waitForStarted(100));
  std::promise<void> ran;
  pool.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  // Must come before the pool is destroyed, since its destructor joins threads that still wait on
  // this promise.
  held.release.set_value();
}

TEST(WorkerPool, ReusesFreeThreadsAndStopsAtItsLimit) {
  HeldJobs held;
  WorkerPool pool(3);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool.enqueue([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // Without the pause, the next enqueue could find no idle worker and start a second thread.
    std::this_thread::sleep_for(20ms);  // back to waiting
  }
  EXPECT_EQ(pool.threads(), 1u);

  for (int i = 0; i < 5; ++i) pool.enqueue(held.job());
  ASSERT_TRUE(held.waitForStarted(3));
  // Leaves time for a fourth job to start if the limit did not hold.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held.started, 3);  // the other two wait their turn
  EXPECT_EQ(pool.threads(), 3u);
  held.release.set_value();
  ASSERT_TRUE(held.waitForStarted(5));
}

TEST(WorkerPool, ShutdownRunsWhatIsQueuedFirst) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++ran; });
    pool.shutdown();
    // Exact without polling, because shutdown has joined the thread.
    EXPECT_EQ(ran, 10);
  }
}

}  // namespace
}  // namespace scribelet::devservice
