#include "output/streams.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/poll_wait.h"

namespace scribelet {

bool FdStream::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking stream that is full for now: wait until the reader
        // has made room rather than losing the line.
        waitUntilReady(fd_, POLLOUT);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Holds back SIGPIPE on this thread for its lifetime. One raised meanwhile by
// a write to a reader that has gone is taken off again, so that the write
// fails with EPIPE instead and nothing is delivered once the hold ends; one
// that was pending before stays pending.
class BrokenPipeSignalHeld {
 public:
  BrokenPipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
  }
  ~BrokenPipeSignalHeld() {
    if (!held_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int taken = 0;
      (void)sigwait(&pipe_, &taken);  // returns at once: the signal is pending
    }
    (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  BrokenPipeSignalHeld(const BrokenPipeSignalHeld&) = delete;
  BrokenPipeSignalHeld& operator=(const BrokenPipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool wasPending_ = false;
  bool held_ = false;
};

}  // namespace

bool BestEffortStream::write(std::string_view data) {
  if (failed_) return false;
  const BrokenPipeSignalHeld held;
  if (!stream_.write(data)) failed_ = true;
  return !failed_;
}

}  // namespace scribelet
