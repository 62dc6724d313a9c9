// The output side of the standard streams, behind a small interface so that
// tests can capture exactly what was written.
#pragma once

#include <string>
#include <string_view>

namespace scribelet {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of data in one operation where the platform allows it;
  // returns false when the write failed.
  virtual bool write(std::string_view data) = 0;
};

// Writes straight to a file descriptor, unbuffered. A short write is
// continued; an error other than EINTR fails the write.
class FdStream final : public OutputStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  bool write(std::string_view data) override;

 private:
  int fd_;
};

// Writes to a descriptor as FdStream does, for a stream that is a copy for
// people (standard error, the log in plain text) and not worth the process:
// a reader that has gone away makes the write fail instead of raising the
// broken-pipe signal, and after the first failed write nothing more is
// written.
class BestEffortStream final : public OutputStream {
 public:
  explicit BestEffortStream(int fd) : stream_(fd) {}
  bool write(std::string_view data) override;

 private:
  FdStream stream_;
  bool failed_ = false;
};

}  // namespace scribelet
