// Small pieces shared by the process tests: request lines as a host writes
// them, and the sidecar's standard output taken apart into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process_runner.h"

namespace scribelet::testsupport {

// A "dictate" request for the recording at wavPath, with its line feed;
// "job_id" only when jobId is not empty.
std::string dictateLine(std::string_view wavPath, std::string_view jobId = {});

// The lines of text without their line feeds; a last line without one is
// kept with "<no line feed>" after it.
std::vector<std::string> splitLines(std::string_view text);

// Every line of standard output, each checked to be one JSON object; a
// line that is not comes back as an empty object.
std::vector<nlohmann::json> jsonLinesOf(const std::string& out);

// The process lived to the end of its input and exited by itself.
void expectCleanExit(const ProcessResult& r);

}  // namespace scribelet::testsupport
