#include "output/emitter.h"

#include "protocol/json_line.h"

namespace scribelet {

void Emitter::emit(const OutMsg& msg) {
  std::lock_guard<std::mutex> hold(mu);
  if (enc.failed) return;  // a stream that failed once gets nothing more
  // The whole line in one write, so a reader never sees a torn line.
  if (!enc.out->write(encodeLine(msg))) enc.failed = true;
}

std::unique_ptr<Emitter> newEmitter(OutputStream& stream) {
  auto e = std::make_unique<Emitter>();
  e->enc.out = &stream;
  return e;
}

}  // namespace scribelet
