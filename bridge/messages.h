// The records of the line protocol: one request read from the host, one
// message written to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribelet {

// One request line. Keys the line does not carry leave their field empty;
// Cleanup distinguishes absent from false.
struct inMsg {
  std::string Type;              // "type"
  std::string JobID;             // "job_id"
  std::string WavPath;           // "wav_path"
  std::string Source;            // "source"
  std::string DictationOptions;  // "dictation_options"
  std::optional<bool> Cleanup;   // "cleanup"
};

// One message line. Fields are written in this order; empty texts, an empty
// Applied, a zero MS and unset flags are left out ("type" is always written).
struct outMsg {
  std::string Type;                  // "type"
  std::string JobID;                 // "job_id"
  std::string State;                 // "state"
  std::string Source;                // "source"
  std::string RawText;               // "raw_text"
  std::string CleanedText;           // "cleaned_text"
  std::string OutputType;            // "output_type"
  std::vector<std::string> Applied;  // "applied"
  std::int64_t MS = 0;               // "ms"
  std::string Stage;                 // "stage"
  std::string Error;                 // "error"
  std::string APIURL;                // "api_url"
  std::optional<bool> Healthy;       // "healthy"
  std::optional<bool> OK;            // "ok"
  std::string Level;                 // "level"
  std::string Msg;                   // "msg"
  std::string Detail;                // "detail"
};

}  // namespace scribelet
