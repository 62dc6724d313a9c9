// One request line through decoding, dispatch, the session and the
// encoding of every reply, against an in-process HTTP layer.
//
// The working directory becomes a scratch folder that holds nothing but one
// small recording, "take.wav", and lines whose wav_path holds a "/" are skipped:
// a path then names that recording or nothing, so no input can make the
// handler read a device or a large file. Give corpus folders and
// -artifact_prefix as absolute paths.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "client/api.h"
#include "fuzz_check.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "output/streams.h"
#include "protocol/decode.h"
#include "session/session.h"
#include "testing/fake_http.h"
#include "testing/recording_streams.h"
#include "text/unicode_text.h"

namespace scribelet::fuzzing {
namespace {

std::string scratchDir;

void removeScratch() {
  if (scratchDir.empty()) return;
  std::remove((scratchDir + "/take.wav").c_str());
  ::rmdir(scratchDir.c_str());
}

// What the service does with a request, picked by the line's length.
HttpResult cannedAnswer(std::size_t pick) {
  using Fake = testsupport::FakeHttpClient;
  switch (pick % 5) {
    case 0:
      return Fake::reply(200,
                         R"({"raw_text":"hello","cleaned_text":"Hello.","type":"text","applied":["punctuation"]})");
    case 1: return Fake::reply(500, R"({"error":"model failed","stage":"transcribe"})");
    case 2: return Fake::reply(503, "<html>busy</html>");
    case 3: return Fake::failure(HttpErrorKind::transport, "connection refused");
    default: return Fake::failure(HttpErrorKind::badRequest, "malformed URL");
  }
}

bool isFinal(const std::string& type) { return type != "log" && type != "status"; }

}  // namespace

int setUp() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "scribelet-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder", pattern);
  scratchDir = pattern;
  std::atexit(removeScratch);
  std::FILE* f = std::fopen((scratchDir + "/take.wav").c_str(), "wb");
  require(f != nullptr, "cannot write the recording", scratchDir);
  static const char kWav[] = "RIFF\x24\0\0\0WAVEfmt ";
  std::fwrite(kWav, 1, sizeof kWav - 1, f);
  std::fclose(f);
  require(::chdir(scratchDir.c_str()) == 0, "cannot enter the scratch folder", scratchDir);
  return 0;
}

int testOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = trimSpace(std::string_view(reinterpret_cast<const char*>(data), size));
  if (line.empty()) return 0;  // the loop skips blank lines
  const Expected<InMsg> request = decodeRequest(line);
  const bool decodes = request.has_value();
  if (decodes && request->wav_path.find('/') != std::string::npos) return 0;

  auto http = std::make_unique<testsupport::FakeHttpClient>();
  http->answers.push_back(cannedAnswer(size));
  auto client = newApiClient("http://127.0.0.1:9/", std::move(http));
  testsupport::StringStream out, err;
  Emitter em(out);
  Session session(em, Logf(em, err), *client, ShownUrl("http://127.0.0.1:9/"));
  session.handleLine(line);

  // Every message is one JSON line; exactly one of them answers the request.
  int finals = 0;
  std::string finalType, finalJob;
  bool finalHasFacts = false;
  for (std::size_t start = 0; start < out.text.size();) {
    const std::size_t end = out.text.find('\n', start);
    require(end != std::string::npos, "output does not end in a line feed", out.text);
    const auto msg = fuzzing::parseLine(std::string_view(out.text).substr(start, end + 1 - start));
    require(msg.contains("type") && msg["type"].is_string(), "a message without a type", out.text);
    const std::string type = msg["type"].get<std::string>();
    if (isFinal(type)) {
      ++finals;
      finalType = type;
      finalJob = msg.value("job_id", "");
      finalHasFacts = msg.contains("origin") && msg.contains("sent");
    }
    require(type != "error" || msg.contains("origin") == msg.contains("sent"), "an error with only part of the facts",
            out.text);
    start = end + 1;
  }
  require(finals == 1, "not exactly one answer", out.text);
  if (!decodes) {
    require(finalType == "error" && finalJob.empty(), "a bad line not answered by a bare error", out.text);
  } else if (request->type == "health") {
    require(finalType == "health_result" && finalJob.empty(), "health not answered by health_result", out.text);
  } else {
    require(finalType == "result" || finalType == "error", "a request answered by neither result nor error", out.text);
    require(finalJob == request->job_id, "the answer does not carry the request's job_id", out.text);
  }
  // The facts come exactly when a line that decoded asked for them, and only
  // on an error.
  const bool asked = decodes && request->facts.value_or(false) && request->type != "health";
  require(finalHasFacts == (asked && finalType == "error"), "facts where none were asked, or missing", out.text);
  return 0;
}

}  // namespace scribelet::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) { return scribelet::fuzzing::setUp(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return scribelet::fuzzing::testOneInput(data, size);
}
