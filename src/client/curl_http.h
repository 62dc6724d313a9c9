// HttpClient on libcurl, with the service client's fixed connection settings.
#pragma once

#include <chrono>
#include <memory>

#include "client/http.h"

namespace scribelet {

// The fixed settings. The program always uses the defaults; tests may
// shorten a limit to observe it without waiting.
struct HttpLimits {
  std::chrono::milliseconds connectTimeout{10'000};         // name resolution, TCP and TLS
  std::chrono::seconds keepAlivePeriod{30};                 // TCP keep-alive probes
  std::chrono::milliseconds responseHeaderTimeout{90'000};  // request sent -> status line
  std::chrono::milliseconds idleConnectionTimeout{30'000};  // idle kept-alive connection closed
  std::chrono::milliseconds overallTimeout{120'000};        // one whole exchange
  long maxIdleConnections = 4;
  int maxRedirects = 10;
};

std::unique_ptr<HttpClient> newCurlHttpClient(const HttpLimits& limits = {});

}  // namespace scribelet
