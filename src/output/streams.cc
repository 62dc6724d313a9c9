#include "output/streams.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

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

bool StringStream::write(std::string_view data) {
  ++writes;
  if (failWrites) return false;
  text.append(data);
  return true;
}

}  // namespace scribelet
