#include "api.h"

#include <exception>

#include "curl_http.h"
#include "decode.h"
#include "multipart.h"
#include "textfmt.h"
#include "unicode_text.h"
#include "url_display.h"

namespace scribelet {

std::string stageError::Error() const { return formatf("%s: %v", {stage, err}); }

const stageError* asStageError(const errorPtr& err) {
  for (const error* e = err.get(); e != nullptr;) {
    if (auto* found = dynamic_cast<const stageError*>(e)) return found;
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

bool apiClient::healthy() {
  try {
    httpRequest request;
    request.method = "GET";
    request.url = baseURL + "/health";
    request.deadline = kHealthDeadline;
    request.maxBodyBytes = 0;  // the status is all that counts; the body is closed unread
    httpOutcome outcome = http->send(request);
    return outcome.failure == httpFailure::none && outcome.reply.status == 200;
  } catch (...) {
    // Such as memory running out: no 200 was seen.
    return false;
  }
}

namespace {

dictateResult failed(std::string stage, errorPtr cause) {
  dictateResult result;
  result.err = std::make_shared<stageError>(std::move(stage), std::move(cause));
  return result;
}

}  // namespace

dictateResult apiClient::dictate(std::string_view wav, std::string_view dictationOptions, bool cleanup) {
  try {
    return exchange(wav, dictationOptions, cleanup);
  } catch (...) {
    return failed("upload", newError(exceptionText(std::current_exception())));
  }
}

dictateResult apiClient::exchange(std::string_view wav, std::string_view dictationOptions, bool cleanup) {
  std::string boundary;
  if (errorPtr err = newBoundary(boundary)) return failed("upload", err);
  dictateForm form = buildDictateForm(boundary, dictationOptions, cleanup);

  httpRequest request;
  request.method = "POST";
  request.url = baseURL + "/dictate";
  request.headers.push_back("Content-Type: " + form.contentType);
  // The recording goes out as it was read, between the form's head and tail.
  request.body = {form.head, wav, form.tail};
  request.deadline = kDictateDeadline;
  request.maxBodyBytes = kMaxReplyBytes;

  httpOutcome outcome = http->send(request);
  switch (outcome.failure) {
    case httpFailure::badRequest:
      return failed("upload", outcome.err);
    case httpFailure::transport:
      return failed("network", errorf("cannot reach API at %s: %w", {displayURL(baseURL), outcome.err}));
    case httpFailure::none:
      break;
  }

  dictateResponse reply = decodeDictateResponse(outcome.reply.body);
  if (outcome.reply.status == 200) {
    dictateResult result;
    result.rawText = std::move(reply.RawText);
    result.cleanedText = std::move(reply.CleanedText);
    result.outputType = std::move(reply.Type);
    result.applied = std::move(reply.Applied);
    return result;
  }
  // The message and the stage are chosen independently: a reply may name
  // one, both or neither.
  std::string message = !reply.Error.empty() ? reply.Error : snippet(outcome.reply.body);
  std::string stage = !reply.Stage.empty() ? reply.Stage : "api";
  return failed(stage, newError(formatf("API returned %d: %s", {outcome.reply.status, message})));
}

std::unique_ptr<apiClient> newAPIClient(std::string_view configuredURL, std::unique_ptr<httpClient> http) {
  std::string_view base = configuredURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_unique<apiClient>(std::string(base), std::move(http));
}

std::unique_ptr<apiClient> newAPIClient(std::string_view configuredURL) {
  return newAPIClient(configuredURL, newCurlHttpClient());
}

}  // namespace scribelet
