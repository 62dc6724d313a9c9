#include "session/request_loop.h"

#include "base/failure.h"
#include "protocol/decode.h"
#include "session/dictate_job.h"
#include "text/unicode_text.h"

namespace scribelet {
namespace {

void answerHealth(Emitter& out, const Logf& log, ApiClient& client, const std::string& configuredURL) {
  const bool ok = client.healthy();
  OutMsg msg;
  msg.type = "health_result";
  msg.ok = ok;
  msg.detail = ok ? configuredURL : "no 200 from " + configuredURL + "/health";
  out.emit(msg);
  log("health check: ok={} ({})", ok, configuredURL);
}

void answerProtocolError(Emitter& out, std::string jobID, std::string text) {
  OutMsg msg;
  msg.type = "error";
  msg.job_id = std::move(jobID);
  msg.stage = "protocol";
  msg.error = std::move(text);
  out.emit(msg);
}

}  // namespace

void handleLine(std::string_view line, Emitter& out, const Logf& log, ApiClient& client,
                const std::string& configuredURL) {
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
      answerProtocolError(out, "", "bad json: " + decoded.error().message);
      return;
    }
    InMsg& request = *decoded;
    if (request.type == "health") {
      answerHealth(out, log, client, configuredURL);
    } else if (request.type == "dictate") {
      handleDictate(out, log, client, std::move(request));
    } else {
      answerProtocolError(out, request.job_id, "unknown type: " + request.type);
    }
  } catch (...) {
    // An answer could not even be formed (memory ran out while forming it);
    // a second try would fail the same way. The health probe and the
    // dictation throw nothing of their own. The next line is still read.
  }
}

void runRequestLoop(LineReader& in, Emitter& out, const Logf& log, ApiClient& client,
                    const std::string& configuredURL) {
  std::string_view line;
  // End of input, a read error and an overlong line all end the loop quietly.
  while (in.next(line) == LineReader::status::line) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    handleLine(trimmed, out, log, client, configuredURL);
  }
}

}  // namespace scribelet
