#include "client/url_display.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>

namespace scribelet {
namespace {

constexpr std::string_view kHidden = "xxxxx";

std::string hidden(std::string_view url, std::size_t from, std::size_t to) {
  std::string shown(url.substr(0, from));
  shown += kHidden;
  shown += url.substr(to);
  return shown;
}

bool isSchemeName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// For a URL that libcurl cannot parse, no reading of its user info can be
// trusted: a password, under any reading, follows a ':' other than the one
// ending a "scheme://" and comes before an '@'. Everything from the first
// such ':' to the last '@' is hidden.
std::string hideAnyPassword(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(colon + 1, 2) == "//" && isSchemeName(url.substr(0, colon))) {
    colon = url.find(':', colon + 1);
  }
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return hidden(url, colon + 1, at);
}

struct UrlHandle {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
  void operator()(char* s) const { curl_free(s); }
};

// One part of a parsed URL as it was written (not decoded), or nothing when
// the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

}  // namespace

std::string displayUrl(std::string_view url) {
  const std::string text(url);
  const std::unique_ptr<CURLU, UrlHandle> u(curl_url());
  // A NUL byte would end the text that libcurl sees early.
  if (u == nullptr || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kUrlParseFlags) != CURLUE_OK) {
    return hideAnyPassword(url);
  }
  const std::optional<std::string> password = part(u.get(), CURLUPART_PASSWORD);
  if (!password) return text;  // a user name alone is shown as it is

  // libcurl has taken the URL as "scheme:" and slashes, then
  // "user:password@": find those bytes where it found them.
  const std::optional<std::string> user = part(u.get(), CURLUPART_USER);
  const std::size_t scheme = url.find(':');
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 1;
  while (start < url.size() && url[start] == '/') ++start;
  const std::string userInfo = user.value_or("") + ":" + *password + "@";
  if (scheme == std::string_view::npos || url.substr(start, userInfo.size()) != userInfo) {
    // A libcurl that rewrote the parts as it parsed them: hide widely.
    return hideAnyPassword(url);
  }
  const std::size_t from = start + user.value_or("").size() + 1;
  return hidden(url, from, from + password->size());
}

std::string endpointUrl(std::string_view baseUrl, std::string_view path) {
  std::string appended = std::string(baseUrl) + std::string(path);
  // Only a query or a fragment stands between the base URL's path and its
  // end; an empty one ("http://h/p?") counts too, so the text decides.
  if (baseUrl.find_first_of("?#") == std::string_view::npos) return appended;
  const std::string text(baseUrl);
  const std::unique_ptr<CURLU, UrlHandle> u(curl_url());
  if (u == nullptr || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kUrlParseFlags) != CURLUE_OK) {
    return appended;  // the request fails as it is, and says so
  }
  std::string joined = part(u.get(), CURLUPART_PATH).value_or("");
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  char* url = nullptr;
  if (curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &url, 0) != CURLUE_OK || url == nullptr) {
    return appended;
  }
  const std::unique_ptr<char, CurlText> owned(url);
  return std::string(url);
}

}  // namespace scribelet
