// A clock for tests that compare elapsed times exactly.
#pragma once

#include <chrono>

#include "session/clock.h"

namespace scribelet::testsupport {

// Each reading is step later than the one before it, so a step timed
// between two readings takes exactly step.
inline Clock steppingClock(std::chrono::milliseconds step) {
  return [step, now = std::chrono::steady_clock::time_point()]() mutable { return now += step; };
}

}  // namespace scribelet::testsupport
