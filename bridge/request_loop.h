// The sidecar's request loop: one request line at a time, answered in order.
#pragma once

#include <string>

#include "api.h"
#include "emitter.h"
#include "line_reader.h"
#include "logf.h"

namespace scribelet {

// configuredURL is the configured URL as the host may see it (any password
// hidden); it fills `detail` and the log lines, while requests go through
// client.

// Answers one request line (already trimmed and not empty). Throws nothing:
// a line that memory runs out on while it is decoded gets a "protocol" error.
void handleLine(std::string_view line, emitter& out, const logf& log, apiClient& client,
                const std::string& configuredURL);

// Reads and answers lines until the input ends, a read fails or a line is
// too long.
void runRequestLoop(lineReader& in, emitter& out, const logf& log, apiClient& client,
                    const std::string& configuredURL);

}  // namespace scribelet
