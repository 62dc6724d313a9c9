// A bounded line reader on a file descriptor: the buffer starts at 64 KiB and
// doubles up to 1 MiB, which a line and its line feed must fit in. The memory
// for 1 MiB is reserved at the start: reading never allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scribelet {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLineBuffer = 1024 * 1024;

class LineReader {
 public:
  // wake: the wake time given to next came while no line was complete.
  enum class Status { line, end, tooLong, readError, wake };

  explicit LineReader(int fd, std::size_t initialBuffer = kInitialLineBuffer, std::size_t maxBuffer = kMaxLineBuffer);

  // The next line without its line feed (and a carriage return before it).
  // Bytes after the last line feed form a last line. The view stays valid
  // until the next call. With a wake time, waiting for input ends at that
  // time with Status::wake, and the next call goes on where this one stopped;
  // the owner's timer (closing idle connections) runs on it.
  Status next(std::string_view& line, std::optional<std::chrono::steady_clock::time_point> wakeAt = std::nullopt);

  std::size_t capacity() const { return buf_.size(); }

 private:
  // Waits until the descriptor has input (or is closed or failed) or the time
  // `when` has come; false when the time came first.
  bool waitForInput(std::chrono::steady_clock::time_point when);
  bool fill();  // false at end of input or on error (sets eof_/error_)

  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after start_ already searched for '\n'
  bool eof_ = false;
  bool error_ = false;
};

}  // namespace scribelet
