// A bounded line reader on a file descriptor: the buffer starts at 64 KiB and
// doubles up to 1 MiB, which a line and its line feed must fit in. The memory
// for 1 MiB is reserved at the start: reading never allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace scribelet {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLineBuffer = 1024 * 1024;

class LineReader {
 public:
  enum class status { line, end, tooLong, readError };

  explicit LineReader(int fd, std::size_t initialBuffer = kInitialLineBuffer,
                      std::size_t maxBuffer = kMaxLineBuffer);

  // While waiting for input, wakes at the time that nextWake gives (if any)
  // and calls onWake; used to close idle connections on time.
  void setWakeup(std::function<std::optional<std::chrono::steady_clock::time_point>()> nextWake,
                 std::function<void()> onWake);

  // The next line without its line feed (and a carriage return before it).
  // Bytes after the last line feed form a last line. The view stays valid
  // until the next call.
  status next(std::string_view& line);

  std::size_t capacity() const { return buf_.size(); }

 private:
  bool fill();  // false at end of input or on error (sets eof_/error_)

  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after start_ already searched for '\n'
  bool eof_ = false;
  bool error_ = false;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> nextWake_;
  std::function<void()> onWake_;
};

}  // namespace scribelet
