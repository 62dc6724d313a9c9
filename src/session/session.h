// One sidecar session: the host's request lines, read one at a time and
// answered in order, each through the one client of the service.
#pragma once

#include <string_view>
#include <utility>

#include "client/api.h"
#include "client/url_display.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "protocol/line_reader.h"
#include "protocol/messages.h"
#include "session/clock.h"

namespace scribelet {

class Session {
 public:
  // Messages go to out and log lines through log; requests go through
  // client. shownUrl is the configured URL as the host may see it: it fills
  // "api_url", `detail` and the log lines. An upload's time is read from
  // clock.
  Session(Emitter& out, const Logf& log, ApiClient& client, ShownUrl shownUrl, Clock clock = steadyNow)
      : out_(out), log_(log), client_(client), shownUrl_(std::move(shownUrl)), clock_(std::move(clock)) {}

  // Probes the service's health once and announces "ready" with the result.
  // Throws only before "ready" is written (memory running out).
  void announceReady();

  // Reads and answers lines until the input ends, a read fails or a line is
  // too long. While it waits for a line, the client's idle connections are
  // closed on time.
  void run(LineReader& in);

  // Answers one request line (already trimmed and not empty). Throws nothing:
  // a line that memory runs out on while it is decoded gets a "protocol" error.
  void handleLine(std::string_view line);

  // Probes the service's health and answers with one "health_result".
  void handleHealth();

  // Reads the recording, announces the upload, uploads it and ends with
  // exactly one "result" or "error" message. Reports nothing to the caller
  // and throws nothing: a job that an exception (memory running out) ends
  // early still ends in its one "error".
  void handleDictate(InMsg request);

 private:
  struct JobProgress;
  void runJob(InMsg& request, JobProgress& progress);

  Emitter& out_;
  const Logf log_;
  ApiClient& client_;
  const ShownUrl shownUrl_;
  const Clock clock_;
};

}  // namespace scribelet
