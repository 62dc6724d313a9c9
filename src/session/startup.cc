#include "session/startup.h"

#include <exception>

#include "base/failure.h"
#include "client/api.h"
#include "client/url_display.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "platform/executable_path.h"
#include "protocol/line_reader.h"
#include "session/selftest.h"
#include "session/session.h"
#include "text/unicode_text.h"
#include "version.h"

namespace scribelet {
namespace {

constexpr const char* kUsage = R"text(usage: scribelet                   run as a sidecar for a host application
       scribelet --selftest [WAV]  check the dictation service and exit
       scribelet --version         print the version and exit
       scribelet -h, --help        print this text and exit

As a sidecar, scribelet reads one JSON request per line on standard input and
writes one JSON message per line on standard output. The README and
`man scribelet` describe the protocol.

The self-test probes the service's health, uploads WAV and prints a report;
exit status 0 when both steps pass, 1 otherwise. Without WAV it uploads
testdata/sample.wav from the working directory, or else the sample installed
with scribelet.

Environment:
  DICTATION_API_URL  base URL of the dictation service; required, except for
                     --version and --help
)text";

}  // namespace

int runScribelet(const std::vector<std::string>& args, std::optional<std::string> apiUrlVariable, ProcessIo io,
                 std::unique_ptr<HttpClient> http, const std::optional<std::string>& argv0) {
  // Answered before anything else, so that they work without a configured
  // service; any other first argument goes on as before. Their text is all
  // they do: when it cannot be written, they failed.
  if (!args.empty() && args[0] == "--version") {
    return io.out->write("scribelet " SCRIBELET_VERSION "\n") ? 0 : 1;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    return io.out->write(kUsage) ? 0 : 1;
  }

  const std::string configuredUrl(trimSpace(apiUrlVariable.value_or("")));
  if (configuredUrl.empty()) {
    (void)io.err->write(
        "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
        "(or set the env var for standalone runs)\n");
    return 2;
  }

  std::unique_ptr<ApiClient> client = newApiClient(configuredUrl, std::move(http));
  // Requests use the real URL; every text shows it with any password hidden.
  const ShownUrl shownUrl(configuredUrl);

  if (!args.empty() && (args[0] == "--selftest" || args[0] == "-selftest")) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (rest.empty()) rest.push_back(selftestSample(argv0));
    return runSelftest(*client, shownUrl, rest, *io.out);
  }

  try {
    Emitter out(*io.out);
    Session session(out, Logf(out, *io.err), *client, shownUrl);
    // The line reader takes the memory for the longest line now, before
    // "ready": from then on every request is answered, and none can end the
    // process for want of memory.
    LineReader in(io.stdinFd);
    session.announceReady();
    session.run(in);
    return 0;
  } catch (...) {
    // Only start-up gets here (memory ran out before "ready" was written):
    // the host sees the process end without announcing itself.
    (void)io.err->write("scribelet: cannot start: " + exceptionText(std::current_exception()) + "\n");
    return 1;
  }
}

}  // namespace scribelet
