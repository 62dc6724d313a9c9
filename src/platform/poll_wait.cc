/*
 * Turns a deadline into a poll timeout and blocks on a single descriptor.
 */
#include "platform/poll_wait.h"

#include <poll.h>

#include <climits>

namespace scribelet {

int pollTimeout(std::chrono::steady_clock::time_point when) {
  const auto left = when - std::chrono::steady_clock::now();
  // A deadline already reached gives 0, which makes poll return at once.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void waitUntilReady(int fd, short events) {
  pollfd p{fd, events, 0};
  (void)::poll(&p, 1, -1);
}

}  // namespace scribelet
