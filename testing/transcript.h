// Whole sidecar sessions as data: a transcript file holds the environment,
// the scripted service's replies, the host's lines, the exact output
// expected and the requests the service must have received.
// tests/transcripts/README.md describes the format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scribelet::testsupport {

// One line of a transcript, as written, with its line number.
struct TranscriptLine {
  int line = 0;
  std::string text;
};

struct TranscriptFile {
  int line = 0;
  std::string name;      // inside the scratch folder
  std::string bytes;     // placeholders not yet filled in
  std::size_t size = 0;  // with sized: this many bytes of a WAV-like filler
  bool sized = false;
};

struct TranscriptReply {
  int line = 0;
  std::string method;
  std::string path;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // escapes resolved, placeholders not yet filled in
  bool gzip = false;
};

// A request the service must have received: its first line and what is to
// be checked of it ("header ...", "no header ...", "part ..." lines).
struct TranscriptRequest {
  int line = 0;
  std::string method;
  std::string path;
  std::vector<TranscriptLine> checks;
};

// The host's side, in file order: a line it writes ('>'), or a line it
// expects on standard output ('<') before it writes the next.
struct TranscriptStep {
  bool write = false;
  bool lineFeed = true;  // for a write: end it with "\n"
  TranscriptLine line;   // a write's text has its escapes resolved
};

struct Transcript {
  std::string path;
  std::optional<std::string> apiUrl = "{url}";  // nothing: unset
  std::vector<std::string> env;                 // "NAME=value"
  std::vector<std::string> args;
  std::vector<TranscriptFile> files;
  std::vector<TranscriptReply> replies;
  std::vector<TranscriptStep> steps;
  bool stderrChecked = false;
  std::vector<TranscriptLine> stderrLines;
  int exitStatus = 0;
  int exitLine = 0;
  bool requestsChecked = false;
  std::vector<TranscriptRequest> requests;
  std::optional<std::size_t> connections;
  int connectionsLine = 0;
};

// Reads a transcript; on a malformed file returns nothing and sets error to
// "<path>:<line>: <why>".
std::optional<Transcript> parseTranscript(const std::string& path, std::string_view text, std::string& error);

// %XX (two hex digits) becomes that byte; everything else stays.
std::string unescapeBytes(std::string_view text);
// Printable ASCII but '%' stays; every other byte becomes %XX.
std::string escapeBytes(std::string_view bytes);

// Every "{name}" of values replaced by its value.
std::string fillIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// Whether actual matches expected exactly, or, when expected ends in
// "{...}", starts with what comes before it.
bool lineMatches(std::string_view expected, std::string_view actual);

// The parts of a multipart/form-data body, as "part" lines: name, then
// " filename=F" and " type=T" where the part has them, then " = " and the
// escaped content. Nothing when the body is not framed exactly as such a
// form with this boundary.
std::optional<std::vector<std::string>> multipartParts(std::string_view body, std::string_view boundary);

}  // namespace scribelet::testsupport
