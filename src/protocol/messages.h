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

// One message line. Fields are written in this order; empty texts, an empty
// applied, a zero ms and unset flags and numbers are left out ("type" is
// always written).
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
};

}  // namespace scribelet
