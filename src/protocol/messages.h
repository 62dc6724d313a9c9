// The records of the wire: one request read from the host and one message
// written to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribelet {

// One request line. Keys the line does not carry leave their field empty;
// cleanup distinguishes absent from false. facts asks that the errors of a
// dictation state its facts (OutMsg's origin, sent and http_status).
struct InMsg {
  std::string type;               // "type"
  std::string job_id;             // "job_id"
  std::string wav_path;           // "wav_path"
  std::string source;             // "source"
  std::string dictation_options;  // "dictation_options"
  std::optional<bool> cleanup;    // "cleanup"
  std::optional<bool> facts;      // "facts"
};

// The facts of a failed dictation, as OutMsg's origin, sent and http_status
// state them.
struct ErrorFacts {
  bool stageFromService = false;
  bool sent = false;
  std::optional<int> httpStatus;
};

// One message line. Fields are written in this order; empty texts, an empty
// applied, a zero ms and unset flags and numbers are left out ("type" is
// always written). The builders in `message` make each kind with the keys it
// carries.
struct OutMsg {
  std::string type;                  // "type"
  std::string job_id;                // "job_id"
  std::string state;                 // "state"
  std::string source;                // "source"
  std::string raw_text;              // "raw_text"
  std::string cleaned_text;          // "cleaned_text"
  std::string output_type;           // "output_type"
  std::vector<std::string> applied;  // "applied"
  std::int64_t ms = 0;               // "ms"
  std::string stage;                 // "stage"
  std::string error;                 // "error"
  // The facts of a failed dictation, only when its request asked for them:
  // "service" when the service's reply named the stage, else "sidecar";
  // whether any byte of the request may have reached a server; the status
  // of the service's final reply, when one arrived.
  std::string origin;              // "origin"
  std::optional<bool> sent;        // "sent"
  std::optional<int> http_status;  // "http_status"
  std::string api_url;             // "api_url"
  std::optional<bool> healthy;     // "healthy"
  std::optional<bool> ok;          // "ok"
  std::string level;               // "level"
  std::string msg;                 // "msg"
  std::string detail;              // "detail"

  // States the facts of this error's failure, when there are any to state.
  // Chains on a builder's message in place: emit(message::error(...).withFacts(facts)).
  OutMsg& withFacts(const std::optional<ErrorFacts>& facts);
};

// The messages by kind, one builder each. (Not members of OutMsg: its field
// "error" takes that name.)
namespace message {

// "ready", once the start-up probe has answered.
OutMsg ready(std::string apiUrl, bool healthy);
// The answer to a "health" request.
OutMsg healthResult(bool ok, std::string detail);
// A job's progress ("sending").
OutMsg status(std::string jobId, std::string source, std::string state);
// A job's transcript; ms is the upload's time.
OutMsg result(std::string jobId, std::string source, std::string rawText, std::string cleanedText,
              std::string outputType, std::vector<std::string> applied, std::int64_t ms);
// A failure at stage, text being what the host shows. A job's failure
// carries its source and, once the upload ran, its time in ms.
OutMsg error(std::string jobId, std::string source, std::string stage, std::string text, std::int64_t ms = 0);
// A log line at level "info".
OutMsg log(std::string text);

}  // namespace message

}  // namespace scribelet
