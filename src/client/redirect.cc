#include "client/redirect.h"

#include "text/ascii.h"

namespace scribelet {

bool isFollowed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<Hop> nextHop(const Hop& hop, int status, std::string_view location) {
  if (!isFollowed(status) || location.empty()) return std::nullopt;
  Hop next = hop;
  next.url = location;
  if (status != 307 && status != 308) {
    // 301, 302 and 303 go on as a GET without the body or its headers.
    next.withBody = false;
    std::erase_if(next.headers, [](const std::string& line) { return startsWithNoCase(line, "content-"); });
  }
  return next;
}

}  // namespace scribelet
