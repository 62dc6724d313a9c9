// The self-test: probe the service, upload one recording, print a report.
#pragma once

#include <string>
#include <vector>

#include "api.h"
#include "streams.h"

namespace scribelet {

// Returns the exit status: 0 when both steps passed, 1 otherwise.
int runSelftest(apiClient& client, const std::string& configuredURL,
                const std::vector<std::string>& args, outputStream& out);

}  // namespace scribelet
