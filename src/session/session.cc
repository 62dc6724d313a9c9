#include "session/session.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/failure.h"
#include "platform/file_read.h"
#include "protocol/decode.h"
#include "text/quoted.h"
#include "text/unicode_text.h"

namespace scribelet {
namespace {

// The facts of a failure, when the request asked for them with "facts":
// true; otherwise nothing, and the error message stays as it was.
std::optional<ErrorFacts> factsIfAsked(const InMsg& request, const ErrorFacts& facts) {
  if (!request.facts.value_or(false)) return std::nullopt;
  return facts;
}

// An error of stage "protocol". A line that decoded says whether it asks for
// facts; nothing was sent.
OutMsg protocolError(std::string jobId, std::string text, const InMsg* request = nullptr) {
  OutMsg error = message::error(std::move(jobId), "", "protocol", std::move(text));
  if (request != nullptr) error.withFacts(factsIfAsked(*request, {}));
  return error;
}

}  // namespace

void Session::announceReady() {
  const bool healthy = client_.healthy();
  out_.emit(message::ready(shownUrl_.text(), healthy));
  try {
    log_("ready \xE2\x80\x94 api={} healthy={}", shownUrl_.text(), healthy);
  } catch (...) {
    // Memory ran out for the log line: "ready" is out, so the requests are
    // still answered.
  }
}

void Session::run(LineReader& in) {
  std::string_view line;
  for (;;) {
    // Wake while waiting for input, so that idle connections close on time.
    const LineReader::Status status = in.next(line, client_.idleExpiry());
    if (status == LineReader::Status::wake) {
      client_.closeIdleConnections();
      continue;
    }
    // End of input, a read error and an overlong line all end the loop quietly.
    if (status != LineReader::Status::line) break;
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    handleLine(trimmed);
  }
}

void Session::handleLine(std::string_view line) {
  try {
    Expected<InMsg> decoded = Failure{};
    try {
      decoded = decodeRequest(line);
    } catch (...) {
      // Memory ran out while the line was taken apart: it is not decoded.
      decoded = Failure{exceptionText(std::current_exception())};
    }
    if (!decoded) {
      // A line that does not decode has no trustworthy job id.
      out_.emit(protocolError("", "bad json: " + decoded.error().message));
      return;
    }
    InMsg& request = *decoded;
    if (request.type == "health") {
      handleHealth();
    } else if (request.type == "dictate") {
      handleDictate(std::move(request));
    } else {
      out_.emit(protocolError(request.job_id, "unknown type: " + request.type, &request));
    }
  } catch (...) {
    // An answer could not even be formed (memory ran out while forming it);
    // a second try would fail the same way. The health probe and the
    // dictation throw nothing of their own. The next line is still read.
  }
}

void Session::handleHealth() {
  const bool ok = client_.healthy();
  out_.emit(message::healthResult(ok, ok ? shownUrl_.text() : "no 200 from " + shownUrl_.text() + "/health"));
  log_("health check: ok={} ({})", ok, shownUrl_.text());
}

// How far a job got, for answering it when an exception ends it early.
struct Session::JobProgress {
  bool read = false;      // the recording is in memory
  bool sending = false;   // the upload has begun
  bool sent = true;       // once it ended: whether any byte of it went out
  bool answered = false;  // its "result" or "error" is written
};

void Session::runJob(InMsg& request, JobProgress& progress) {
  const std::string source = request.source.empty() ? "mic" : request.source;

  Expected<std::string> read = readWholeFile(request.wav_path);
  if (!read) {
    out_.emit(message::error(request.job_id, source, "read", "read wav: " + read.error().message)
                  .withFacts(factsIfAsked(request, {})));
    progress.answered = true;
    return;
  }
  progress.read = true;
  const std::string& wav = *read;

  log_("[{}] uploading {} bytes to /dictate", source, wav.size());
  out_.emit(message::status(request.job_id, source, "sending"));
  if (!request.dictation_options.empty()) {
    log_("[{}] dictation_options: {}", source, request.dictation_options);
  }

  const auto started = clock_();
  const bool cleanup = request.cleanup.value_or(true);
  progress.sending = true;
  DictateResult result = client_.dictate(wav, request.dictation_options, cleanup);
  progress.sent = result ? true : result.error().sent;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started).count();

  if (!result) {
    const StageError& failure = result.error();
    const std::string text = failure.text();
    log_("[{}] FAILED after {}ms: {}", source, ms, text);
    out_.emit(message::error(request.job_id, source, failure.stage, text, ms)
                  .withFacts(factsIfAsked(request, {failure.stageFromService, failure.sent, failure.httpStatus})));
  } else {
    DictateResponse& reply = *result;
    log_("[{}] ok in {}ms: {}", source, ms, Quoted{reply.cleaned_text});
    out_.emit(message::result(request.job_id, source, std::move(reply.raw_text), std::move(reply.cleaned_text),
                              std::move(reply.type), std::move(reply.applied), ms));
  }
  progress.answered = true;
}

void Session::handleDictate(InMsg request) {
  JobProgress progress;
  try {
    runJob(request, progress);
  } catch (...) {
    // Memory running out, most likely; whatever memory the job held is free
    // again. The job still ends in one "error": at the stage it had reached.
    if (progress.answered) return;
    try {
      const std::string source = request.source.empty() ? "mic" : request.source;
      const std::string text = (progress.read ? "upload: " : "read wav: ") + exceptionText(std::current_exception());
      out_.emit(message::error(request.job_id, source, progress.read ? "upload" : "read", text)
                    .withFacts(factsIfAsked(request, {false, progress.sending && progress.sent, std::nullopt})));
    } catch (...) {
      // Not even that could be written. The next request is still read.
    }
  }
}

}  // namespace scribelet
