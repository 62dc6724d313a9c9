/*
 * Each builder starts from a default OutMsg and fills only the fields of its kind, so the rest
 * keep the empty or unset defaults that are left out of the line; withFacts then adds to a
 * finished error.
 */
#include "protocol/messages.h"

#include <utility>

namespace scribelet {
namespace message {

OutMsg ready(std::string apiUrl, bool healthy) {
  OutMsg msg;
  msg.type = "ready";
  msg.api_url = std::move(apiUrl);
  msg.healthy = healthy;
  return msg;
}

OutMsg healthResult(bool ok, std::string detail) {
  OutMsg msg;
  msg.type = "health_result";
  msg.ok = ok;
  msg.detail = std::move(detail);
  return msg;
}

// The arguments run source, state, while the line writes state first; both are strings, so a
// swapped call would still compile.
OutMsg status(std::string jobId, std::string source, std::string state) {
  OutMsg msg;
  msg.type = "status";
  msg.job_id = std::move(jobId);
  msg.state = std::move(state);
  msg.source = std::move(source);
  return msg;
}

OutMsg result(std::string jobId, std::string source, std::string rawText, std::string cleanedText,
              std::string outputType, std::vector<std::string> applied, std::int64_t ms) {
  OutMsg msg;
  msg.type = "result";
  msg.job_id = std::move(jobId);
  msg.source = std::move(source);
  msg.raw_text = std::move(rawText);
  msg.cleaned_text = std::move(cleanedText);
  msg.output_type = std::move(outputType);
  msg.applied = std::move(applied);
  msg.ms = ms;
  return msg;
}

// Empty ids and a zero ms drop out of the line: error("", "", "protocol", text) writes just type,
// stage and error.
OutMsg error(std::string jobId, std::string source, std::string stage, std::string text, std::int64_t ms) {
  OutMsg msg;
  msg.type = "error";
  msg.job_id = std::move(jobId);
  msg.source = std::move(source);
  msg.ms = ms;
  msg.stage = std::move(stage);
  msg.error = std::move(text);
  return msg;
}

OutMsg log(std::string text) {
  OutMsg msg;
  msg.type = "log";
  msg.level = "info";
  msg.msg = std::move(text);
  return msg;
}

}  // namespace message

OutMsg& OutMsg::withFacts(const std::optional<ErrorFacts>& facts) {
  // Without facts the message stays as built, so a caller can chain this unconditionally.
  if (!facts) return *this;
  origin = facts->stageFromService ? "service" : "sidecar";
  // Assigning even false sets the optional, so "sent":false is written rather than left out.
  sent = facts->sent;
  http_status = facts->httpStatus;
  return *this;
}

}  // namespace scribelet
