#include "logf.h"

#include <string>

namespace scribelet {

void logf::relay(std::string_view text) const {
  outMsg msg;
  msg.Type = "log";
  msg.Level = "info";
  msg.Msg = std::string(text);
  out_.emit(msg);

  // Plain text on standard error, nothing escaped, outside the emitter's lock.
  std::string line;
  line.reserve(text.size() + 12);
  line.append("scribelet: ").append(text).push_back('\n');
  (void)err_.write(line);
}

}  // namespace scribelet
