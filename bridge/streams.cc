#include "streams.h"

#include <cerrno>
#include <unistd.h>

namespace scribelet {

bool fdStream::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool stringStream::write(std::string_view data) {
  ++writes;
  if (failWrites) return false;
  text.append(data);
  return true;
}

}  // namespace scribelet
