// The redirect rule: which replies are followed, and the request that
// follows one. The client follows redirects itself, one transfer per hop,
// since libcurl's own following repeats a POST for any 3xx with a Location.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribelet {

// One request of a redirect chain: a GET, or a POST of the body.
struct Hop {
  std::string url;
  std::vector<std::string> headers;
  bool withBody = false;
};

// 301, 302, 303, 307 and 308: the statuses whose Location is followed.
bool isFollowed(int status);

// The request that follows a reply with this status and Location (empty
// when the reply has none), or nothing when the reply is the final one.
// 307 and 308 repeat the request at the new URL; 301, 302 and 303 go on as
// a GET without the body or its headers.
std::optional<Hop> nextHop(const Hop& hop, int status, std::string_view location);

}  // namespace scribelet
