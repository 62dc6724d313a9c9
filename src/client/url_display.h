// The service's URLs: the form that may be shown to a person or the host,
// and the URL of one of the service's endpoints.
#pragma once

#include <string>
#include <string_view>

namespace scribelet {

// The flags with which both the HTTP layer and displayUrl hand a URL to
// libcurl's URL API (curl_url_set): none, so that a URL without a scheme is
// refused rather than taken for http://. Sharing them keeps the two agreeing
// on what a URL's user name and password are.
constexpr unsigned int kUrlParseFlags = 0;

// url with the password of its user-info part (if any) replaced by "xxxxx";
// the user name stays. The user info is what libcurl's URL API finds in it,
// as for the requests themselves. A URL that libcurl cannot parse is shown
// with everything that could be a password hidden: from the first ':' after
// its scheme (or from its first ':' when it has none) to its last '@'. A URL
// without a password comes back byte for byte.
std::string displayUrl(std::string_view url);

// The URL of the endpoint path (such as "/health") of the service at
// baseUrl (the configured URL without trailing "/"). The path goes at the end
// of the base URL's own path, a query stays after it and a fragment, which is
// never sent, is left out: "http://h/api?key=1#x" gives
// "http://h/api/health?key=1". A base URL with neither "?" nor "#", or one
// that libcurl cannot parse, is followed by the path as it stands.
std::string endpointUrl(std::string_view baseUrl, std::string_view path);

// A URL fit to show: made only from a configured URL through displayUrl, so
// that whatever takes one (the ready message, health answers, log lines, the
// self-test's report) can show no password.
class ShownUrl {
 public:
  explicit ShownUrl(std::string_view configuredUrl) : text_(displayUrl(configuredUrl)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace scribelet
