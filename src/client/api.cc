#include "client/api.h"

#include <exception>

#include <fmt/format.h>

#include "client/multipart.h"
#include "client/url_display.h"
#include "text/unicode_text.h"

namespace scribelet {

std::string StageError::text() const { return fmt::format("{}: {}", stage, message); }

std::string snippet(std::string_view body) {
  constexpr std::size_t kMaxSnippet = 200;
  std::string_view text = trimSpace(body);
  if (text.size() <= kMaxSnippet) return std::string(text);
  // The cut counts bytes and may split a character; the service's text is
  // only ever shown, never parsed again.
  return std::string(text.substr(0, kMaxSnippet)) + "\xE2\x80\xA6";
}

namespace {

// A failure once the service has answered: the request went out, and the
// reply's status is known.
StageError answeredWith(int status, std::string stage, std::string message, bool stageFromService = false) {
  return StageError{std::move(stage), std::move(message), stageFromService, true, status};
}

// A 200 reply is a transcript only when its body is one JSON object (or
// null), even one without any text: a service may say "nothing heard" that
// way. Anything else (an error page, an empty or cut body) is a failure, so
// that a lost transcript never passes for silence.
DictateResult transcriptOf(const HttpReply& reply) {
  if (reply.cut) {
    return answeredWith(reply.status, "api", "API returned 200 with a reply over 1 MiB");
  }
  Expected<DictateResponse> decoded = decodeDictateResponse(trimSpace(reply.body));
  if (!decoded)
    return answeredWith(reply.status, "api",
                        "API returned 200 with a reply that is not a JSON object: " + snippet(reply.body));
  return std::move(*decoded);
}

}  // namespace

bool ApiClient::healthy() {
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = endpointUrl(baseUrl, "/health");
    request.deadline = kHealthDeadline;
    request.maxBodyBytes = 0;  // the status is all that counts; the body is closed unread
    const HttpResult result = http_->send(request);
    return result && result->status == 200;
  } catch (...) {
    // Such as memory running out: no 200 was seen.
    return false;
  }
}

DictateResult ApiClient::dictate(std::string_view wav, std::string_view dictationOptions, bool cleanup) {
  bool sending = false;
  try {
    return exchange(wav, dictationOptions, cleanup, sending);
  } catch (...) {
    // Nothing is known to have stayed unsent once sending began.
    return StageError{"upload", exceptionText(std::current_exception()), false, sending};
  }
}

DictateResult ApiClient::exchange(std::string_view wav, std::string_view dictationOptions, bool cleanup,
                                  bool& sending) {
  const Expected<std::string> boundary = newBoundary();
  if (!boundary) return StageError{"upload", boundary.error().message, false, false};
  UploadForm form = buildUploadForm(*boundary, dictationOptions, cleanup);

  HttpRequest request;
  request.method = "POST";
  request.url = endpointUrl(baseUrl, "/dictate");
  request.headers.push_back("Content-Type: " + form.contentType);
  // The recording goes out as it was read, between the form's head and tail.
  request.body = {form.head, wav, form.tail};
  request.deadline = kDictateDeadline;
  request.maxBodyBytes = kMaxReplyBytes;

  sending = true;
  HttpResult result = http_->send(request);
  if (!result) {
    HttpError& error = result.error();
    if (error.kind == HttpErrorKind::badRequest)
      return StageError{"upload", std::move(error.message), false, error.sent};
    return StageError{"network", fmt::format("cannot reach API at {}: {}", ShownUrl(baseUrl).text(), error.message),
                      false, error.sent};
  }

  const HttpReply& answer = *result;
  if (answer.status == 200) return transcriptOf(answer);
  // The message and the stage are chosen independently: a reply may name
  // one, both or neither. A body that does not decode names neither.
  Expected<DictateResponse> decoded = decodeDictateResponse(answer.body);
  const DictateResponse reply = decoded ? std::move(*decoded) : DictateResponse{};
  std::string message = !reply.error.empty() ? reply.error : snippet(answer.body);
  std::string stage = !reply.stage.empty() ? reply.stage : "api";
  return answeredWith(answer.status, std::move(stage), fmt::format("API returned {}: {}", answer.status, message),
                      !reply.stage.empty());
}

std::unique_ptr<ApiClient> newApiClient(std::string_view configuredUrl, std::unique_ptr<HttpClient> http) {
  std::string_view base = configuredUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_unique<ApiClient>(std::string(base), std::move(http));
}

}  // namespace scribelet
