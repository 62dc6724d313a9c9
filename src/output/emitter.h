// The one writer of outbound lines.
#pragma once

#include <memory>
#include <mutex>

#include "output/streams.h"
#include "protocol/messages.h"

namespace scribelet {

// A line writer bound to a stream that remembers the first failed write and
// writes nothing after it.
struct LineEncoder {
  OutputStream* out = nullptr;
  bool failed = false;
};

class Emitter {
 public:
  // Writes msg as one line in one write. Reports nothing: after the first
  // failed write every later message is dropped without an attempt.
  void emit(const OutMsg& msg);

  std::mutex mu;  // held while one line is encoded and written
  LineEncoder enc;
};

// The emitter writing to stream (standard output in the program).
// Heap-allocated because the lock makes it immovable.
std::unique_ptr<Emitter> newEmitter(OutputStream& stream);

}  // namespace scribelet
