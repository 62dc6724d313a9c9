// A service reply body through decoding, snippet and the whole of dictate
// over an in-process HTTP layer. The first byte picks the reply's status
// from kStatuses: in the seeds "0" is 200, "2" 201, "5" 400, "8" 500, ":" 503.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "client/api.h"
#include "client/dictate_response.h"
#include "fuzz_check.h"
#include "testing/fake_http.h"
#include "text/unicode_text.h"

namespace scribelet::fuzzing {
namespace {

// 200 is listed twice, so two of the twelve remainders reach the success branch.
constexpr int kStatuses[] = {200, 200, 201, 204, 301, 400, 404, 413, 500, 502, 503, 599};

// The limit is 200 bytes, not characters, counted after trimming. A trimmed body of 201 bytes must
// give its first 200 plus the three-byte UTF-8 ellipsis, 203 in all.
void checkSnippet(std::string_view body) {
  const std::string s = snippet(body);
  const std::string_view trimmed = trimSpace(body);
  if (trimmed.size() <= 200) {
    require(s == trimmed, "snippet changed a short body", s);
  } else {
    require(s == std::string(trimmed.substr(0, 200)) + "\xE2\x80\xA6", "snippet cut wrongly", s);
  }
}

// A text passes when toValidUtf8 leaves it unchanged.
void checkDecoded(const DictateResponse& r) {
  for (const std::string* text : {&r.raw_text, &r.cleaned_text, &r.type, &r.error, &r.stage}) {
    require(toValidUtf8(*text) == *text, "a decoded text is not valid UTF-8", *text);
  }
  for (const std::string& step : r.applied)
    require(toValidUtf8(step) == step, "an applied step is not valid UTF-8", step);
}

}  // namespace

int testOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is needed for the choices below; a single byte is enough and means an empty
  // body.
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  const Expected<DictateResponse> decodedAsIs = decodeDictateResponse(body);
  if (decodedAsIs) checkDecoded(*decodedAsIs);
  // When decoding fails, the default object leaves stage and error empty, which selects the
  // fallbacks in the checks for other statuses.
  const DictateResponse decoded = decodedAsIs ? *decodedAsIs : DictateResponse{};
  checkSnippet(body);

  auto http = std::make_unique<testsupport::FakeHttpClient>();
  // Queued before the fake is moved into the client, after which http is null.
  http->answers.push_back(testsupport::FakeHttpClient::reply(status, body));
  auto client = newApiClient("http://127.0.0.1:9/", std::move(http));
  // The first byte steers these arguments too: "0" is 48, giving an empty second argument and
  // false, while "5" is 53, giving the JSON text and true.
  const DictateResult result = client->dictate("RIFF", data[0] % 2 == 0 ? "" : "{\"lang\":\"en\"}", data[0] % 3 != 0);

  if (status == 200) {
    // A transcript exactly when the trimmed body is one JSON object or null.
    const Expected<DictateResponse> transcript = decodeDictateResponse(trimSpace(body));
    // The separate decode serves as the reference: dictate must fail where it fails and return the
    // same values where it succeeds.
    if (!transcript) {
      require(!result.has_value(), "a 200 reply that is not a JSON object succeeded");
      const std::string text = result.error().text();
      require(result.error().stage == "api", "wrong stage", result.error().stage);
      require(!result.error().stageFromService && result.error().sent && result.error().httpStatus == 200,
              "wrong facts of a 200 reply", text);
      require(text == "api: API returned 200 with a reply that is not a JSON object: " + snippet(body),
              "wrong error text", text);
      return 0;
    }
    checkDecoded(*transcript);
    require(result.has_value(), "a 200 reply with a JSON object failed");
    require(result->raw_text == transcript->raw_text && result->cleaned_text == transcript->cleaned_text &&
                result->type == transcript->type && result->applied == transcript->applied,
            "a 200 reply's values differ from its decoded body");
    return 0;
  }
  require(!result.has_value(), "a reply other than 200 succeeded");
  const StageError& failure = result.error();
  // A stage named in the reply wins; otherwise it is "api", and stageFromService must say which of
  // the two happened.
  const std::string stage = decoded.stage.empty() ? "api" : decoded.stage;
  require(failure.stage == stage, "wrong stage", failure.stage);
  require(failure.stageFromService == !decoded.stage.empty() && failure.sent && failure.httpStatus == status,
          "wrong facts of a reply", failure.stage);
  // With stage "transcribe", error "model failed" and status 500, the text must be "transcribe:
  // API returned 500: model failed". Without an error text, the snippet of the raw body takes its
  // place.
  const std::string message = decoded.error.empty() ? snippet(body) : decoded.error;
  const std::string text = failure.text();
  require(text == stage + ": API returned " + std::to_string(status) + ": " + message, "wrong error text", text);
  return 0;
}

}  // namespace scribelet::fuzzing

// C linkage keeps the name unmangled, so that libFuzzer's driver can link to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return scribelet::fuzzing::testOneInput(data, size);
}
