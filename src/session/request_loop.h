// The sidecar's request loop: one request line at a time, answered in order.
#pragma once

#include <string>

#include "client/api.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "protocol/line_reader.h"

namespace scribelet {

// configuredURL is the configured URL as the host may see it (any password
// hidden); it fills `detail` and the log lines, while requests go through
// client.

// Answers one request line (already trimmed and not empty). Throws nothing:
// a line that memory runs out on while it is decoded gets a "protocol" error.
void handleLine(std::string_view line, Emitter& out, const Logf& log, ApiClient& client,
                const std::string& configuredURL);

// Reads and answers lines until the input ends, a read fails or a line is
// too long.
void runRequestLoop(LineReader& in, Emitter& out, const Logf& log, ApiClient& client,
                    const std::string& configuredURL);

}  // namespace scribelet
