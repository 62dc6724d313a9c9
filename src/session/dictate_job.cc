#include "session/dictate_job.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "platform/file_read.h"
#include "text/quoted.h"

namespace scribelet {

namespace {

// How far a job got, for answering it when an exception ends it early.
struct jobProgress {
  bool read = false;      // the recording is in memory
  bool answered = false;  // its "result" or "error" is written
};

void runJob(Emitter& out, const Logf& log, ApiClient& client, InMsg& request, jobProgress& progress) {
  const std::string source = request.source.empty() ? "mic" : request.source;

  Expected<std::string> read = readWholeFile(request.wav_path);
  if (!read) {
    OutMsg msg;
    msg.type = "error";
    msg.job_id = request.job_id;
    msg.source = source;
    msg.stage = "read";
    msg.error = "read wav: " + read.error().message;
    out.emit(msg);
    progress.answered = true;
    return;
  }
  progress.read = true;
  const std::string& wav = *read;

  log("[{}] uploading {} bytes to /dictate", source, wav.size());
  OutMsg status;
  status.type = "status";
  status.job_id = request.job_id;
  status.state = "sending";
  status.source = source;
  out.emit(status);
  if (!request.dictation_options.empty()) {
    log("[{}] dictation_options: {}", source, request.dictation_options);
  }

  const auto started = std::chrono::steady_clock::now();
  const bool cleanup = request.cleanup.value_or(true);
  DictateResult result = client.dictate(wav, request.dictation_options, cleanup);
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  OutMsg done;
  done.job_id = request.job_id;
  done.source = source;
  done.ms = ms;
  if (!result) {
    const std::string text = result.error().text();
    log("[{}] FAILED after {}ms: {}", source, ms, text);
    done.type = "error";
    done.stage = result.error().stage;
    done.error = text;
  } else {
    log("[{}] ok in {}ms: {}", source, ms, Quoted{result->cleanedText});
    done.type = "result";
    done.raw_text = std::move(result->rawText);
    done.cleaned_text = std::move(result->cleanedText);
    done.output_type = std::move(result->outputType);
    done.applied = std::move(result->applied);
  }
  out.emit(done);
  progress.answered = true;
}

}  // namespace

void handleDictate(Emitter& out, const Logf& log, ApiClient& client, InMsg request) {
  jobProgress progress;
  try {
    runJob(out, log, client, request, progress);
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
      out.emit(msg);
    } catch (...) {
      // Not even that could be written. The next request is still read.
    }
  }
}

}  // namespace scribelet
