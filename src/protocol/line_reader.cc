#include "protocol/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/poll_wait.h"

namespace scribelet {

LineReader::LineReader(int fd, std::size_t initialBuffer, std::size_t maxBuffer)
    : fd_(fd), max_(std::max<std::size_t>(maxBuffer, 1)) {
  // Room for the largest buffer is taken now, so that growing it while
  // requests are read never needs memory that may have run out by then.
  buf_.reserve(max_);
  buf_.resize(std::clamp<std::size_t>(initialBuffer, 1, max_));
}

LineReader::Status LineReader::next(std::string_view& line,
                                    std::optional<std::chrono::steady_clock::time_point> wakeAt) {
  for (;;) {
    // Only the bytes that arrived since the last search are searched.
    const char* from = buf_.data() + start_ + scanned_;
    const std::size_t unsearched = end_ - start_ - scanned_;
    if (const void* lf = unsearched ? std::memchr(from, '\n', unsearched) : nullptr) {
      const std::size_t at = static_cast<const char*>(lf) - buf_.data();
      std::size_t len = at - start_;
      if (len > 0 && buf_[at - 1] == '\r') --len;
      line = std::string_view(buf_.data() + start_, len);
      start_ = at + 1;
      scanned_ = 0;
      return Status::line;
    }
    scanned_ = end_ - start_;

    if (eof_ || error_) {
      // Bytes after the last line feed form a last line, whether the input
      // ended or failed after them.
      const std::size_t len = end_ - start_;
      if (len == 0) return error_ ? Status::readError : Status::end;
      line = len < max_ ? std::string_view(buf_.data() + start_, len) : std::string_view();
      start_ = end_;
      scanned_ = 0;
      // Bytes after the last line feed form a last line, if a line feed
      // after them would have fitted.
      return len < max_ ? Status::line : Status::tooLong;
    }

    if (end_ == buf_.size()) {
      if (start_ > 0) {
        // Room at the front: move the partial line there instead of growing.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() < max_) {
        buf_.resize(std::min(buf_.size() * 2, max_));
      } else {
        // A full buffer of max_ bytes without a line feed: the line cannot
        // fit. Nothing after it is read.
        line = {};
        start_ = end_ = scanned_ = 0;
        eof_ = true;
        return Status::tooLong;
      }
    } else if (start_ == end_) {
      start_ = end_ = 0;  // nothing pending: reuse the whole buffer for free
    }
    // Wait for input, waking on time for the owner's timer while idle.
    if (wakeAt && !waitForInput(*wakeAt)) return Status::wake;
    fill();
  }
}

bool LineReader::waitForInput(std::chrono::steady_clock::time_point when) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, pollTimeout(when));
    if (ready > 0) return true;  // readable, closed or failed: read tells which
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // let read report the trouble
    }
    if (std::chrono::steady_clock::now() >= when) return false;
  }
}

bool LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The host may hand over a non-blocking pipe: wait for input instead
      // of taking "nothing yet" for a failure.
      waitUntilReady(fd_, POLLIN);
      continue;
    }
    error_ = true;
    return false;
  }
}

}  // namespace scribelet
