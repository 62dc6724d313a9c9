// The client of the dictation service: the health probe and the upload.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "client/dictate_response.h"
#include "client/http.h"

namespace scribelet {

constexpr std::chrono::milliseconds kHealthDeadline{4'000};
constexpr std::chrono::milliseconds kDictateDeadline{120'000};
constexpr std::size_t kMaxReplyBytes = 1 << 20;  // reply bodies are read up to 1 MiB

// A dictation failure and the stage at which it happened: "upload",
// "network", "api" or a stage that the service named.
struct StageError {
  std::string stage;
  std::string message;
  // The facts of the failure, for a host that asks for them: the service's
  // reply named the stage; any byte of the request may have reached a
  // server (false only when none was written); the status of the service's
  // final reply, when one arrived.
  bool stageFromService = false;
  bool sent = true;
  std::optional<int> httpStatus{};

  // "<stage>: <message>", as the host and the self-test see it.
  std::string text() const;
};

// What dictate yields: the service's reply, whose raw_text, cleaned_text,
// type and applied are the transcript (its error and stage are not read on
// success), or the failure and its stage.
using DictateResult = Expected<DictateResponse, StageError>;

// A reply body for an error text: trimmed of white space, and past 200 bytes
// cut to 200 bytes followed by "…".
std::string snippet(std::string_view body);

class ApiClient {
 public:
  ApiClient(std::string baseUrl, std::unique_ptr<HttpClient> http)
      : baseUrl(std::move(baseUrl)), http_(std::move(http)) {}

  // One probe of the endpoint "/health" (endpointUrl): true exactly when the
  // service answers 200. Never throws: a probe that fails inside the sidecar
  // (memory running out) is false.
  bool healthy();

  // Uploads one recording to the endpoint "/dictate" (endpointUrl). Never
  // throws: a failure inside the sidecar while sending or answering (memory
  // running out) is an "upload" failure.
  DictateResult dictate(std::string_view wav, std::string_view dictationOptions, bool cleanup);

  // When the kept-alive connections become stale, or nothing when none are
  // kept. The session wakes up then and calls closeIdleConnections.
  std::optional<std::chrono::steady_clock::time_point> idleExpiry() const { return http_->idleExpiry(); }
  void closeIdleConnections() { http_->closeIdleConnections(); }

  const std::string baseUrl;  // the configured URL without trailing "/"

 private:
  // sending turns true when the request is handed to the HTTP client.
  DictateResult exchange(std::string_view wav, std::string_view dictationOptions, bool cleanup, bool& sending);

  const std::unique_ptr<HttpClient> http_;
};

// The client for the configured URL, sending through http (libcurl in the
// program). Never fails.
std::unique_ptr<ApiClient> newApiClient(std::string_view configuredUrl, std::unique_ptr<HttpClient> http);

}  // namespace scribelet
