#include "client/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/expected.h"
#include "client/curl_connections.h"
#include "client/curl_reply.h"
#include "client/curl_upload.h"
#include "client/redirect.h"
#include "client/url_display.h"
#include "text/ascii.h"

namespace scribelet {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// One transfer, one hop of a redirect chain, as libcurl's callbacks see it:
// the upload side when the hop carries the body, and the reply side.
struct Transfer {
  Transfer(CURL* c, const Hop& h, const HttpRequest& request, milliseconds headerTimeout)
      : curl(c), reply(request.maxBodyBytes, headerTimeout, h.withBody ? CurlUpload::sizeOf(request.body) : 0) {
    if (h.withBody) upload.emplace(request.body);
  }

  CURL* const curl;
  std::optional<CurlUpload> upload;
  CurlReply reply;
};

// sent: whether any byte of the request went out, on any hop so far.
HttpError failed(HttpErrorKind kind, std::string text, bool sent) { return HttpError{kind, std::move(text), sent}; }

// libcurl would quietly put "http://" in front of a URL without a scheme;
// the URL API without default-scheme flags refuses it, so check first.
std::optional<std::string> checkUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "cannot parse URL: out of memory";
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), kUrlParseFlags);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  // The URL is shown with any password hidden: this text reaches the host.
  return fmt::format("invalid URL \"{}\": {}", ShownUrl(url).text(), curl_url_strerror(rc));
}

// The options that keep every request safe: only http and https, also
// after a redirect; never a proxy, whatever the environment says; the
// server's certificate and name verified. A libcurl that refuses one of them
// (one older than 7.85.0 knows neither protocol list) would send the request
// without it, so nothing is sent: the text names the refused option.
std::optional<std::string> applySafetyOptions(CURL* c) {
  const std::pair<const char*, CURLcode> results[] = {
      {"CURLOPT_PROTOCOLS_STR", curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https")},
      {"CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")},
      {"CURLOPT_PROXY", curl_easy_setopt(c, CURLOPT_PROXY, "")},
      {"CURLOPT_NOPROXY", curl_easy_setopt(c, CURLOPT_NOPROXY, "*")},
      {"CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)},
      {"CURLOPT_SSL_VERIFYHOST", curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)},
  };
  for (const auto& [option, rc] : results) {
    if (rc != CURLE_OK) {
      return fmt::format("libcurl {} refused {}: {}", curl_version_info(CURLVERSION_NOW)->version, option,
                         curl_easy_strerror(rc));
    }
  }
  return std::nullopt;
}

// Whether any byte of this hop's request went out on a connection. libcurl
// 7.88 adds to CURLINFO_REQUEST_SIZE what each send of the request head
// wrote, and sends the body only after the whole head: the size stays 0 when
// no connection was made, its TLS handshake failed or the first send failed.
// A body byte handed to libcurl or a reply begun counts as well, for a
// libcurl that sends body bytes with the head.
bool requestWritten(const Transfer& t) {
  long headBytes = 0;
  if (curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &headBytes) != CURLE_OK) return true;
  return headBytes > 0 || (t.upload && t.upload->bodyHandedOut()) || t.reply.status() != 0;
}

// The words for a transfer that ended without a reply.
std::string noReplyText(CURLcode rc, const Transfer& t, const char* errorText) {
  if (t.reply.headerTimedOut()) return "timeout awaiting response headers";
  if (rc == CURLE_OK) return "no reply from the server";
  // The refused rewind is not what went wrong: the service closed the
  // connection without a reply, in the words libcurl has for that on a
  // fresh connection.
  if (rc == CURLE_SEND_FAIL_REWIND && t.upload && t.upload->rewindAsked()) return "Empty reply from server";
  if (errorText[0] != '\0') return errorText;
  // libcurl 7.88 refuses a reply header line of 100 KiB or more as if
  // memory had run out, and says nothing more about it.
  if (rc == CURLE_OUT_OF_MEMORY && requestWritten(t)) return "reply header too large";
  return curl_easy_strerror(rc);
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpLimits& limits) : limits_(limits), connections_(limits.idleConnectionTimeout) {}

  HttpResult send(const HttpRequest& request) override;

  std::optional<SteadyClock::time_point> idleExpiry() const override { return connections_.idleExpiry(); }

  void closeIdleConnections() override { connections_.closeIdleConnections(); }

 private:
  // libcurl's result of the transfer, or why it was not started.
  Expected<CURLcode> perform(const Hop& h, milliseconds remaining, Transfer& t);

  HttpLimits limits_;
  char errorText_[CURL_ERROR_SIZE] = {};
  // Declared after errorText_ and so destroyed before it: the handle writes
  // there until it is cleaned up.
  KeptConnections connections_;
};

Expected<CURLcode> CurlHttpClient::perform(const Hop& h, milliseconds remaining, Transfer& t) {
  CURL* c = t.curl;
  // reset keeps the connection cache but forgets every option.
  curl_easy_reset(c);
  if (std::optional<std::string> refusal = applySafetyOptions(c)) return Failure{std::move(*refusal)};

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& line : h.headers) {
    headers = curl_slist_append(headers, line.c_str());
    hasContentType = hasContentType || startsWithNoCase(line, "content-type:");
  }
  // Never "Expect: 100-continue": libcurl adds it to large bodies and then
  // waits for an interim reply.
  headers = curl_slist_append(headers, "Expect:");
  // A body without a type of its own is not announced as a form.
  if (h.withBody && !hasContentType) headers = curl_slist_append(headers, "Content-Type:");

  const long keepAlive = static_cast<long>(limits_.keepAlivePeriod.count());
  const long maxAge = static_cast<long>((limits_.idleConnectionTimeout.count() + 999) / 1000);

  curl_easy_setopt(c, CURLOPT_URL, h.url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, remaining.count())));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, keepAlive);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, keepAlive);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, limits_.maxIdleConnections);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, maxAge);
  // A name lookup stuck in its thread must not hold up the return.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  // With signals allowed, libcurl also ignores SIGPIPE during the call, so a
  // peer closing mid-upload is an error rather than the end of the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
  connections_.watchSockets(c);

  t.reply.attach(c);
  if (t.upload) {
    t.upload->attach(c);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  errorText_[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  t.reply.rethrowFailure();
  return rc;
}

HttpResult CurlHttpClient::send(const HttpRequest& request) {
  const auto start = SteadyClock::now();
  if (request.method != "GET" && request.method != "POST") {
    return failed(HttpErrorKind::badRequest, fmt::format("unsupported method \"{}\"", request.method), false);
  }
  if (std::optional<std::string> problem = checkUrl(request.url)) {
    return failed(HttpErrorKind::badRequest, std::move(*problem), false);
  }
  // libcurl counts a connection's idle time in whole seconds; drop kept
  // connections that are past their idle time-out before they can be reused.
  if (const auto expiry = idleExpiry(); expiry && start >= *expiry) closeIdleConnections();

  // One deadline over every hop: the request's own, within the overall limit.
  milliseconds budget = limits_.overallTimeout;
  if (request.deadline.count() > 0) budget = std::min(budget, request.deadline);
  const auto end = start + budget;

  Hop h{request.url, request.headers, request.method == "POST"};
  bool sent = false;  // a byte of the request went out on some hop
  for (int redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
    if (remaining.count() <= 0) {
      return failed(HttpErrorKind::transport, fmt::format("deadline of {} ms exceeded", budget.count()), sent);
    }

    // A kept connection with input waiting, or closed by its peer, is not
    // reused: libcurl itself drops one only when its peer closed it with
    // nothing left unread, and would take waiting bytes as this request's
    // reply. Every kept connection is dropped then, and the request goes out
    // on a fresh one; nothing is sent twice.
    if (connections_.keptConnectionUnfit()) closeIdleConnections();
    if (connections_.handle() == nullptr) return failed(HttpErrorKind::transport, "cannot initialise libcurl", sent);

    Transfer t(connections_.handle(), h, request, limits_.responseHeaderTimeout);
    const Expected<CURLcode> performed = perform(h, remaining, t);
    if (!performed) return failed(HttpErrorKind::badRequest, performed.error().message, sent);
    const CURLcode rc = *performed;
    connections_.markUsed();
    sent = sent || requestWritten(t);

    if (!t.reply.arrived()) return failed(HttpErrorKind::transport, noReplyText(rc, t, errorText_), sent);

    // A reply arrived; a failure while reading its body leaves the bytes
    // read so far.
    char* location = nullptr;
    curl_easy_getinfo(connections_.handle(), CURLINFO_REDIRECT_URL, &location);
    std::optional<Hop> next = nextHop(h, t.reply.status(), location == nullptr ? "" : location);
    if (!next) return t.reply.take();
    if (redirects == limits_.maxRedirects) {
      return failed(HttpErrorKind::transport, fmt::format("stopped after {} redirects", limits_.maxRedirects), sent);
    }
    h = std::move(*next);
  }
}

}  // namespace

std::unique_ptr<HttpClient> newCurlHttpClient(const HttpLimits& limits) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
  return std::make_unique<CurlHttpClient>(limits);
}

}  // namespace scribelet
