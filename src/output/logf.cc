#include "output/logf.h"

#include <string>

namespace scribelet {

void Logf::relay(std::string_view text) const {
  OutMsg msg;
  msg.type = "log";
  msg.level = "info";
  msg.msg = std::string(text);
  out_.emit(msg);

  // Plain text on standard error, nothing escaped, outside the emitter's lock.
  std::string line;
  line.reserve(text.size() + 12);
  line.append("scribelet: ").append(text).push_back('\n');
  (void)err_.write(line);
}

}  // namespace scribelet
