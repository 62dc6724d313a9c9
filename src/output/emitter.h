// The one writer of outbound lines.
#pragma once

#include <mutex>

#include "output/streams.h"
#include "protocol/messages.h"

namespace scribelet {

// Writes messages as lines to one stream (standard output in the program),
// remembering the first failed write and writing nothing after it.
class Emitter {
 public:
  explicit Emitter(OutputStream& out) : out_(out) {}
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Writes msg as one line in one write. Reports nothing: after the first
  // failed write every later message is dropped without an attempt.
  void emit(const OutMsg& msg);

 private:
  std::mutex mu_;  // held while one line is encoded and written
  OutputStream& out_;
  bool failed_ = false;
};

}  // namespace scribelet
