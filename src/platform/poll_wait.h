// Waiting on a file descriptor with poll.
#pragma once

#include <chrono>

namespace scribelet {

// Milliseconds from now until when, rounded up so that poll does not wake a
// little early and spin; never negative, and within poll's int range.
int pollTimeout(std::chrono::steady_clock::time_point when);

// Waits without a time limit until fd is ready for events (POLLIN or
// POLLOUT), closed or failed; an interrupted wait returns early. For a
// non-blocking descriptor that has said "not now".
void waitUntilReady(int fd, short events);

}  // namespace scribelet
