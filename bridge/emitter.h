// The one writer of outbound lines.
#pragma once

#include <memory>
#include <mutex>

#include "messages.h"
#include "streams.h"

namespace scribelet {

// A line writer bound to a stream that remembers the first failed write and
// writes nothing after it.
struct lineEncoder {
  outputStream* out = nullptr;
  bool failed = false;
};

class emitter {
 public:
  // Writes msg as one line in one write. Reports nothing: after the first
  // failed write every later message is dropped without an attempt.
  void emit(const outMsg& msg);

  std::mutex mu;  // held while one line is encoded and written
  lineEncoder enc;
};

// The emitter writing to stream (standard output in the program).
// Heap-allocated because the lock makes it immovable.
std::unique_ptr<emitter> newEmitter(outputStream& stream);

}  // namespace scribelet
