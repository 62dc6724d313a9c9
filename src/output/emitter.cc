#include "output/emitter.h"

#include "protocol/json_line.h"

namespace scribelet {

void Emitter::emit(const OutMsg& msg) {
  std::lock_guard<std::mutex> hold(mu_);
  if (failed_) return;  // a stream that failed once gets nothing more
  // The whole line in one write, so a reader never sees a torn line.
  if (!out_.write(encodeLine(msg))) failed_ = true;
}

}  // namespace scribelet
