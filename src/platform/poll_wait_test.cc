/*
 * Checks pollTimeout with a past, a near and an unreachable deadline on the real clock.
 */
#include "platform/poll_wait.h"

#include <gtest/gtest.h>

#include <climits>

namespace scribelet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PollTimeout, NeverNegativeAndWithinAnInt) {
  EXPECT_EQ(pollTimeout(Clock::now() - 1s), 0);
  const int hour = pollTimeout(Clock::now() + 1h);
  // The clock moves between the two now() calls; under a second may be lost.
  EXPECT_GT(hour, 3'599'000);
  EXPECT_LE(hour, 3'600'000);
  EXPECT_EQ(pollTimeout(Clock::time_point::max()), INT_MAX);
}

}  // namespace
}  // namespace scribelet
