// The self-test: probe the service, upload one recording, print a report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/url_display.h"
#include "output/streams.h"
#include "session/clock.h"

namespace scribelet {

// Writes the report to out, unbuffered, and returns the exit status: 0 when
// both steps passed, 1 otherwise. shownUrl is only printed; requests go
// through client. args are the arguments after the switch: the first, if
// any, is the WAV path. The upload's time is read from clock.
int runSelftest(ApiClient& client, const ShownUrl& shownUrl, const std::vector<std::string>& args, OutputStream& out,
                const Clock& clock = steadyNow);

// The recording to upload when the self-test is given none:
// testdata/sample.wav in the working directory when it is there; else the
// sample installed with the program (share/scribelet/sample.wav under the
// prefix of the program's own path, found from argv0, the name it was started
// by) when that is there; else testdata/sample.wav, whose read then fails in
// the report. Without argv0 there is no program to look beside.
std::string selftestSample(const std::optional<std::string>& argv0);

}  // namespace scribelet
