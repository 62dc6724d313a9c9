#include "output/logf.h"

#include <string>

#include "text/unicode_text.h"

namespace scribelet {

void Logf::relay(std::string_view text) const {
  // Texts from the host and the service reach the log: their control
  // characters are escaped, once, so that neither can drive a terminal or
  // forge a line of its own on standard error, and both streams carry the
  // same text.
  const OutMsg msg = message::log(escapeControls(text));
  out_.emit(msg);

  // Plain text on standard error, outside the emitter's lock.
  std::string line;
  line.reserve(msg.msg.size() + 12);
  line.append("scribelet: ").append(msg.msg).push_back('\n');
  (void)err_.write(line);
}

}  // namespace scribelet
