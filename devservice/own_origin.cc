#include "own_origin.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace scribelet::devservice {
namespace {

// A header as JSON quotes it: its control characters show.
std::string jsonQuoted(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Folds only A to Z, independent of the locale. The four-iterator equal also returns false when
// the lengths differ, so a prefix never matches.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// An address as it stands in a Host header: IPv6 in brackets.
std::string hostForm(std::string_view address) {
  if (address.find(':') != std::string_view::npos && !address.starts_with('[')) return fmt::format("[{}]", address);
  return std::string(address);
}

bool isOwnHost(std::string_view host, const Addressing& a) {
  const std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]", hostForm(a.localAddress),
                                          hostForm(a.serviceHost)};
  for (const std::string& name : names) {
    // An empty name would otherwise make ":8765" an accepted Host.
    if (name.empty()) continue;
    // Compares the whole text, so a longer name that merely ends in "localhost" does not match.
    if (sameIgnoringCase(host, fmt::format("{}:{}", name, a.localPort))) return true;
    if (a.localPort == 80 && sameIgnoringCase(host, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> refusalOf(const Addressing& a) {
  if (!a.host) return "the request has no Host header; this service answers only requests addressed to it";
  if (!isOwnHost(*a.host, a)) {
    return fmt::format(
        "the Host {} is not this service's address: use 127.0.0.1:{} or localhost:{}, or start the service with "
        "--host and that name",
        jsonQuoted(*a.host), a.localPort, a.localPort);
  }
  if (a.origin) {
    constexpr std::string_view kScheme = "http://";
    const std::string_view origin = *a.origin;
    const bool own = origin.size() > kScheme.size() && sameIgnoringCase(origin.substr(0, kScheme.size()), kScheme) &&
                     isOwnHost(origin.substr(kScheme.size()), a);
    if (!own)
      return fmt::format("the Origin {} is not this service's page: other pages may not use it", jsonQuoted(origin));
  }
  return std::nullopt;
}

}  // namespace scribelet::devservice
