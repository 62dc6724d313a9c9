#include "request_loop.h"

#include "decode.h"
#include "dictate_job.h"
#include "unicode_text.h"

namespace scribelet {
namespace {

void answerHealth(emitter& out, const logf& log, apiClient& client, const std::string& configuredURL) {
  const bool ok = client.healthy();
  outMsg msg;
  msg.Type = "health_result";
  msg.OK = ok;
  msg.Detail = ok ? configuredURL : "no 200 from " + configuredURL + "/health";
  out.emit(msg);
  log("health check: ok=%v (%s)", ok, configuredURL);
}

void answerProtocolError(emitter& out, std::string jobID, std::string text) {
  outMsg msg;
  msg.Type = "error";
  msg.JobID = std::move(jobID);
  msg.Stage = "protocol";
  msg.Error = std::move(text);
  out.emit(msg);
}

}  // namespace

void handleLine(std::string_view line, emitter& out, const logf& log, apiClient& client,
                const std::string& configuredURL) {
  try {
    inMsg request;
    errorPtr err;
    try {
      err = decodeRequest(line, request);
    } catch (...) {
      // Memory ran out while the line was taken apart: it is not decoded.
      err = newError(exceptionText(std::current_exception()));
    }
    if (err) {
      // A line that does not decode has no trustworthy job id.
      answerProtocolError(out, "", "bad json: " + err->Error());
      return;
    }
    if (request.Type == "health") {
      answerHealth(out, log, client, configuredURL);
    } else if (request.Type == "dictate") {
      handleDictate(out, log, client, std::move(request));
    } else {
      answerProtocolError(out, request.JobID, "unknown type: " + request.Type);
    }
  } catch (...) {
    // An answer could not even be formed (memory ran out while forming it);
    // a second try would fail the same way. The health probe and the
    // dictation throw nothing of their own. The next line is still read.
  }
}

void runRequestLoop(lineReader& in, emitter& out, const logf& log, apiClient& client,
                    const std::string& configuredURL) {
  std::string_view line;
  // End of input, a read error and an overlong line all end the loop quietly.
  while (in.next(line) == lineReader::status::line) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    handleLine(trimmed, out, log, client, configuredURL);
  }
}

}  // namespace scribelet
