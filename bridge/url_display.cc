#include "url_display.h"

#include <algorithm>

namespace scribelet {

std::string displayURL(std::string_view url) {
  // The authority runs from after "scheme://" (or from the start, for a URL
  // without a scheme) to the first '/', '?' or '#'. Its user info ends at the
  // last '@', and the password is what follows the first ':' in it.
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);

  std::string shown(url.substr(0, start + colon + 1));
  shown += "xxxxx";
  shown += url.substr(start + at);
  return shown;
}

}  // namespace scribelet
