// The client of the dictation service: the health probe and the upload.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.h"
#include "text/errors.h"

namespace scribelet {

constexpr std::chrono::milliseconds kHealthDeadline{4'000};
constexpr std::chrono::milliseconds kDictateDeadline{120'000};
constexpr std::size_t kMaxReplyBytes = 1 << 20;  // reply bodies are read up to 1 MiB

// A dictation failure and the stage at which it happened: "upload",
// "network", "api" or a stage that the service named. Its text is
// "<stage>: <cause's text>".
class StageError final : public error {
 public:
  StageError(std::string stage, errorPtr err) : stage(std::move(stage)), err(std::move(err)) {}
  std::string Error() const override;
  errorPtr Unwrap() const override { return err; }

  std::string stage;
  errorPtr err;
};

// The first StageError along err's chain, outermost first, or null.
const StageError* asStageError(const errorPtr& err);

// What dictate yields: the four values of a successful reply, or an error
// (a StageError) with the four values empty.
struct DictateResult {
  std::string rawText;
  std::string cleanedText;
  std::string outputType;
  std::vector<std::string> applied;
  errorPtr err;
};

// A reply body for an error text: trimmed of white space, and past 200 bytes
// cut to 200 bytes followed by "…".
std::string snippet(std::string_view body);

class ApiClient {
 public:
  ApiClient(std::string baseURL, std::unique_ptr<HttpClient> http)
      : baseURL(std::move(baseURL)), http(std::move(http)) {}

  // One probe of baseURL + "/health": true exactly when the service answers
  // 200. Never throws: a probe that fails inside the sidecar (memory running
  // out) is false.
  bool healthy();

  // Uploads one recording to baseURL + "/dictate". Never throws: a failure
  // inside the sidecar while sending or answering (memory running out) is an
  // "upload" failure.
  DictateResult dictate(std::string_view wav, std::string_view dictationOptions, bool cleanup);

  const std::string baseURL;  // the configured URL without trailing "/"
  const std::unique_ptr<HttpClient> http;

 private:
  DictateResult exchange(std::string_view wav, std::string_view dictationOptions, bool cleanup);
};

// The client for the configured URL, sending through http (libcurl in the
// program). Never fails.
std::unique_ptr<ApiClient> newApiClient(std::string_view configuredURL, std::unique_ptr<HttpClient> http);

}  // namespace scribelet
