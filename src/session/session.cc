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

// The facts of a failure, on its error message when the request asked for
// them with "facts": true; otherwise the message stays as it was.
void stateFacts(OutMsg& msg, const InMsg& request, bool stageFromService, bool sent,
                std::optional<int> httpStatus = std::nullopt) {
  if (!request.facts.value_or(false)) return;
  msg.origin = stageFromService ? "service" : "sidecar";
  msg.sent = sent;
  msg.http_status = httpStatus;
}

void answerProtocolError(Emitter& out, std::string jobID, std::string text, const InMsg* request = nullptr) {
  OutMsg msg;
  msg.type = "error";
  msg.job_id = std::move(jobID);
  msg.stage = "protocol";
  msg.error = std::move(text);
  // A line that decoded says whether it asks for facts; nothing was sent.
  if (request != nullptr) stateFacts(msg, *request, false, false);
  out.emit(msg);
}

}  // namespace

void Session::announceReady() {
  const bool healthy = client_.healthy();
  OutMsg ready;
  ready.type = "ready";
  ready.api_url = shownURL_.text();
  ready.healthy = healthy;
  out_.emit(ready);
  try {
    log_("ready \xE2\x80\x94 api={} healthy={}", shownURL_.text(), healthy);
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
      answerProtocolError(out_, "", "bad json: " + decoded.error().message);
      return;
    }
    InMsg& request = *decoded;
    if (request.type == "health") {
      handleHealth();
    } else if (request.type == "dictate") {
      handleDictate(std::move(request));
    } else {
      answerProtocolError(out_, request.job_id, "unknown type: " + request.type, &request);
    }
  } catch (...) {
    // An answer could not even be formed (memory ran out while forming it);
    // a second try would fail the same way. The health probe and the
    // dictation throw nothing of their own. The next line is still read.
  }
}

void Session::handleHealth() {
  const bool ok = client_.healthy();
  OutMsg msg;
  msg.type = "health_result";
  msg.ok = ok;
  msg.detail = ok ? shownURL_.text() : "no 200 from " + shownURL_.text() + "/health";
  out_.emit(msg);
  log_("health check: ok={} ({})", ok, shownURL_.text());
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
    OutMsg msg;
    msg.type = "error";
    msg.job_id = request.job_id;
    msg.source = source;
    msg.stage = "read";
    msg.error = "read wav: " + read.error().message;
    stateFacts(msg, request, false, false);
    out_.emit(msg);
    progress.answered = true;
    return;
  }
  progress.read = true;
  const std::string& wav = *read;

  log_("[{}] uploading {} bytes to /dictate", source, wav.size());
  OutMsg status;
  status.type = "status";
  status.job_id = request.job_id;
  status.state = "sending";
  status.source = source;
  out_.emit(status);
  if (!request.dictation_options.empty()) {
    log_("[{}] dictation_options: {}", source, request.dictation_options);
  }

  const auto started = clock_();
  const bool cleanup = request.cleanup.value_or(true);
  progress.sending = true;
  DictateResult result = client_.dictate(wav, request.dictation_options, cleanup);
  progress.sent = result ? true : result.error().sent;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started).count();

  OutMsg done;
  done.job_id = request.job_id;
  done.source = source;
  done.ms = ms;
  if (!result) {
    const std::string text = result.error().text();
    log_("[{}] FAILED after {}ms: {}", source, ms, text);
    done.type = "error";
    done.stage = result.error().stage;
    done.error = text;
    stateFacts(done, request, result.error().stageFromService, result.error().sent, result.error().httpStatus);
  } else {
    log_("[{}] ok in {}ms: {}", source, ms, Quoted{result->cleanedText});
    done.type = "result";
    done.raw_text = std::move(result->rawText);
    done.cleaned_text = std::move(result->cleanedText);
    done.output_type = std::move(result->outputType);
    done.applied = std::move(result->applied);
  }
  out_.emit(done);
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
      OutMsg msg;
      msg.type = "error";
      msg.job_id = request.job_id;
      msg.source = request.source.empty() ? "mic" : request.source;
      msg.stage = progress.read ? "upload" : "read";
      msg.error = (progress.read ? "upload: " : "read wav: ") + exceptionText(std::current_exception());
      stateFacts(msg, request, false, progress.sending && progress.sent);
      out_.emit(msg);
    } catch (...) {
      // Not even that could be written. The next request is still read.
    }
  }
}

}  // namespace scribelet
