// The form of a service URL that may be shown to a person or the host.
#pragma once

#include <string>
#include <string_view>

namespace scribelet {

// url with the password of its user-info part (if any) replaced by "xxxxx";
// the user name stays. A URL without a password comes back byte for byte.
std::string displayURL(std::string_view url);

}  // namespace scribelet
