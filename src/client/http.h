// The seam between the service client and the HTTP library, so that the
// session and the self-test can be tested with a fake client.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace scribelet {

struct HttpRequest {
  std::string method;                // "GET" or "POST"
  std::string url;                   // absolute http:// or https:// URL
  std::vector<std::string> headers;  // extra header lines, "Name: value"
  // The body, sent as these pieces back to back with a Content-Length; the
  // caller keeps the bytes alive until send returns.
  std::vector<std::string_view> body;
  // Spans the whole exchange, redirects and reading the body included.
  std::chrono::milliseconds deadline{0};
  // How much of the reply body to keep; the rest is left unread. 0 closes the
  // body without reading it.
  std::size_t maxBodyBytes = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;  // decoded (gzip), at most maxBodyBytes
  bool cut = false;  // more than maxBodyBytes arrived: body holds only the first of them
};

enum class HttpErrorKind {
  badRequest,  // the request could not be built (e.g. the URL does not parse)
  transport,   // no reply: no connection, TLS, time-out, deadline, redirects
};

// Why no reply arrived.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;
  // Whether any byte of the request, on any hop, may have reached a server:
  // false only when none was written to a connection.
  bool sent = true;
};

// A reply, or why none arrived.
using HttpResult = Expected<HttpReply, HttpError>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One exchange. Retries nothing. A reply counts as arrived once its final
  // status line and headers are in, even if reading its body then fails.
  virtual HttpResult send(const HttpRequest& request) = 0;

  // When the kept-alive connections become stale and should be closed, or
  // nothing when none are kept. The session wakes up then and calls
  // closeIdleConnections.
  virtual std::optional<std::chrono::steady_clock::time_point> idleExpiry() const { return std::nullopt; }
  virtual void closeIdleConnections() {}
};

}  // namespace scribelet
