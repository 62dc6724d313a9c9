#include "dictate_job.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "file_read.h"

namespace scribelet {

namespace {

// How far a job got, for answering it when an exception ends it early.
struct jobProgress {
  bool read = false;      // the recording is in memory
  bool answered = false;  // its "result" or "error" is written
};

void runJob(emitter& out, const logf& log, apiClient& client, inMsg& request, jobProgress& progress) {
  const std::string source = request.Source.empty() ? "mic" : request.Source;

  std::string wav;
  if (errorPtr err = readWholeFile(request.WavPath, wav)) {
    outMsg msg;
    msg.Type = "error";
    msg.JobID = request.JobID;
    msg.Source = source;
    msg.Stage = "read";
    msg.Error = "read wav: " + err->Error();
    out.emit(msg);
    progress.answered = true;
    return;
  }
  progress.read = true;

  log("[%s] uploading %d bytes to /dictate", source, wav.size());
  outMsg status;
  status.Type = "status";
  status.JobID = request.JobID;
  status.State = "sending";
  status.Source = source;
  out.emit(status);
  if (!request.DictationOptions.empty()) {
    log("[%s] dictation_options: %s", source, request.DictationOptions);
  }

  const auto started = std::chrono::steady_clock::now();
  const bool cleanup = request.Cleanup.value_or(true);
  dictateResult result = client.dictate(wav, request.DictationOptions, cleanup);
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  outMsg done;
  done.JobID = request.JobID;
  done.Source = source;
  done.MS = ms;
  if (result.err) {
    const std::string text = result.err->Error();
    const stageError* failure = asStageError(result.err);
    log("[%s] FAILED after %dms: %s", source, ms, text);
    done.Type = "error";
    done.Stage = failure != nullptr ? failure->stage : "api";
    done.Error = text;
  } else {
    log("[%s] ok in %dms: %q", source, ms, result.cleanedText);
    done.Type = "result";
    done.RawText = std::move(result.rawText);
    done.CleanedText = std::move(result.cleanedText);
    done.OutputType = std::move(result.outputType);
    done.Applied = std::move(result.applied);
  }
  out.emit(done);
  progress.answered = true;
}

}  // namespace

void handleDictate(emitter& out, const logf& log, apiClient& client, inMsg request) {
  jobProgress progress;
  try {
    runJob(out, log, client, request, progress);
  } catch (...) {
    // Memory running out, most likely; whatever memory the job held is free
    // again. The job still ends in one "error": at the stage it had reached.
    if (progress.answered) return;
    try {
      outMsg msg;
      msg.Type = "error";
      msg.JobID = request.JobID;
      msg.Source = request.Source.empty() ? "mic" : request.Source;
      msg.Stage = progress.read ? "upload" : "read";
      msg.Error = (progress.read ? "upload: " : "read wav: ") + exceptionText(std::current_exception());
      out.emit(msg);
    } catch (...) {
      // Not even that could be written. The next request is still read.
    }
  }
}

}  // namespace scribelet
