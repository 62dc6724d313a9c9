// A service reply body through decoding, snippet and the whole of dictate
// over an in-process HTTP layer. The first byte picks the reply's status
// from kStatuses: in the seeds "0" is 200, "2" 201, "5" 400, "8" 500, ":" 503.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "api.h"
#include "decode.h"
#include "fake_http.h"
#include "fuzz_check.h"
#include "unicode_text.h"

namespace scribelet::fuzzing {
namespace {

constexpr int kStatuses[] = {200, 200, 201, 204, 301, 400, 404, 413, 500, 502, 503, 599};

void checkSnippet(std::string_view body) {
  const std::string s = snippet(body);
  const std::string_view trimmed = trimSpace(body);
  if (trimmed.size() <= 200) {
    require(s == trimmed, "snippet changed a short body", s);
  } else {
    require(s == std::string(trimmed.substr(0, 200)) + "\xE2\x80\xA6", "snippet cut wrongly", s);
  }
}

void checkDecoded(const dictateResponse& r) {
  for (const std::string* text : {&r.RawText, &r.CleanedText, &r.Type, &r.Error, &r.Stage}) {
    require(toValidUtf8(*text) == *text, "a decoded text is not valid UTF-8", *text);
  }
  for (const std::string& step : r.Applied) require(toValidUtf8(step) == step, "an applied step is not valid UTF-8", step);
}

}  // namespace

int testOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  const dictateResponse decoded = decodeDictateResponse(body);
  checkDecoded(decoded);
  checkSnippet(body);

  auto http = std::make_unique<testing::fakeHttpClient>();
  http->answers.push_back(testing::fakeHttpClient::reply(status, body));
  auto client = newAPIClient("http://127.0.0.1:9/", std::move(http));
  const dictateResult result = client->dictate("RIFF", data[0] % 2 == 0 ? "" : "{\"lang\":\"en\"}", data[0] % 3 != 0);

  if (status == 200) {
    require(result.err == nullptr, "a 200 reply failed");
    require(result.rawText == decoded.RawText && result.cleanedText == decoded.CleanedText &&
                result.outputType == decoded.Type && result.applied == decoded.Applied,
            "a 200 reply's values differ from its decoded body");
    return 0;
  }
  require(result.err != nullptr, "a reply other than 200 succeeded");
  require(result.rawText.empty() && result.cleanedText.empty() && result.outputType.empty() && result.applied.empty(),
          "a failure carries values");
  const stageError* failure = asStageError(result.err);
  require(failure != nullptr, "a failure is not a stageError");
  const std::string stage = decoded.Stage.empty() ? "api" : decoded.Stage;
  require(failure->stage == stage, "wrong stage", failure->stage);
  const std::string message = decoded.Error.empty() ? snippet(body) : decoded.Error;
  const std::string text = result.err->Error();
  require(text == stage + ": API returned " + std::to_string(status) + ": " + message, "wrong error text", text);
  return 0;
}

}  // namespace scribelet::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return scribelet::fuzzing::testOneInput(data, size);
}
