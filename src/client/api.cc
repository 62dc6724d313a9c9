#include "client/api.h"

#include <exception>

#include <fmt/format.h>

#include "client/curl_http.h"
#include "client/multipart.h"
#include "client/url_display.h"
#include "protocol/decode.h"
#include "text/textfmt.h"
#include "text/unicode_text.h"

namespace scribelet {

std::string StageError::Error() const { return formatf("%s: %v", {stage, err}); }

const StageError* asStageError(const errorPtr& err) {
  for (const error* e = err.get(); e != nullptr;) {
    if (auto* found = dynamic_cast<const StageError*>(e)) return found;
    errorPtr next = e->Unwrap();
    e = next.get();  // the chain is kept alive by err itself
  }
  return nullptr;
}

std::string snippet(std::string_view body) {
  constexpr std::size_t kMaxSnippet = 200;
  std::string_view text = trimSpace(body);
  if (text.size() <= kMaxSnippet) return std::string(text);
  // The cut counts bytes and may split a character; the service's text is
  // only ever shown, never parsed again.
  return std::string(text.substr(0, kMaxSnippet)) + "\xE2\x80\xA6";
}

bool ApiClient::healthy() {
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = baseURL + "/health";
    request.deadline = kHealthDeadline;
    request.maxBodyBytes = 0;  // the status is all that counts; the body is closed unread
    HttpOutcome outcome = http->send(request);
    return outcome.failure == HttpFailure::none && outcome.reply.status == 200;
  } catch (...) {
    // Such as memory running out: no 200 was seen.
    return false;
  }
}

namespace {

DictateResult failed(std::string stage, errorPtr cause) {
  DictateResult result;
  result.err = std::make_shared<StageError>(std::move(stage), std::move(cause));
  return result;
}

}  // namespace

DictateResult ApiClient::dictate(std::string_view wav, std::string_view dictationOptions, bool cleanup) {
  try {
    return exchange(wav, dictationOptions, cleanup);
  } catch (...) {
    return failed("upload", newError(exceptionText(std::current_exception())));
  }
}

DictateResult ApiClient::exchange(std::string_view wav, std::string_view dictationOptions, bool cleanup) {
  std::string boundary;
  if (errorPtr err = newBoundary(boundary)) return failed("upload", err);
  DictateForm form = buildDictateForm(boundary, dictationOptions, cleanup);

  HttpRequest request;
  request.method = "POST";
  request.url = baseURL + "/dictate";
  request.headers.push_back("Content-Type: " + form.contentType);
  // The recording goes out as it was read, between the form's head and tail.
  request.body = {form.head, wav, form.tail};
  request.deadline = kDictateDeadline;
  request.maxBodyBytes = kMaxReplyBytes;

  HttpOutcome outcome = http->send(request);
  switch (outcome.failure) {
    case HttpFailure::badRequest:
      return failed("upload", outcome.err);
    case HttpFailure::transport:
      return failed("network", errorf("cannot reach API at %s: %w", {displayURL(baseURL), outcome.err}));
    case HttpFailure::none:
      break;
  }

  DictateResponse reply = decodeDictateResponse(outcome.reply.body);
  if (outcome.reply.status == 200) {
    DictateResult result;
    result.rawText = std::move(reply.raw_text);
    result.cleanedText = std::move(reply.cleaned_text);
    result.outputType = std::move(reply.type);
    result.applied = std::move(reply.applied);
    return result;
  }
  // The message and the stage are chosen independently: a reply may name
  // one, both or neither.
  std::string message = !reply.error.empty() ? reply.error : snippet(outcome.reply.body);
  std::string stage = !reply.stage.empty() ? reply.stage : "api";
  return failed(stage, newError(fmt::format("API returned {}: {}", outcome.reply.status, message)));
}

std::unique_ptr<ApiClient> newApiClient(std::string_view configuredURL, std::unique_ptr<HttpClient> http) {
  std::string_view base = configuredURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_unique<ApiClient>(std::string(base), std::move(http));
}

std::unique_ptr<ApiClient> newApiClient(std::string_view configuredURL) {
  return newApiClient(configuredURL, newCurlHttpClient());
}

}  // namespace scribelet
