#include "session/startup.h"

#include "client/url_display.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "platform/executable_path.h"
#include "protocol/line_reader.h"
#include "session/request_loop.h"
#include "session/selftest.h"
#include "text/unicode_text.h"
#include "version.h"

namespace scribelet {
namespace {

constexpr const char* usage = R"text(usage: scribelet                   run as a sidecar for a host application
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

int runScribelet(const std::vector<std::string>& args, std::optional<std::string> apiURLVariable,
                 ProcessIo io,
                 std::function<std::unique_ptr<ApiClient>(const std::string&)> makeClient,
                 const std::string& executable) {
  // Answered before anything else, so that they work without a configured
  // service; any other first argument goes on as before.
  if (!args.empty() && args[0] == "--version") {
    (void)io.out->write("scribelet " SCRIBELET_VERSION "\n");
    return 0;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    (void)io.out->write(usage);
    return 0;
  }

  const std::string configuredURL(trimSpace(apiURLVariable.value_or("")));
  if (configuredURL.empty()) {
    (void)io.err->write(
        "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
        "(or set the env var for standalone runs)\n");
    return 2;
  }

  std::unique_ptr<ApiClient> client = makeClient(configuredURL);
  // Requests use the real URL; every text shows it with any password hidden.
  const std::string shownURL = displayURL(configuredURL);

  if (!args.empty() && (args[0] == "--selftest" || args[0] == "-selftest")) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (rest.empty()) rest.push_back(selftestSample(executable));
    return runSelftest(*client, shownURL, rest, *io.out);
  }

  std::unique_ptr<Emitter> out = newEmitter(*io.out);
  const Logf log(*out, *io.err);

  const bool healthy = client->healthy();
  OutMsg ready;
  ready.type = "ready";
  ready.api_url = shownURL;
  ready.healthy = healthy;
  out->emit(ready);
  log("ready \xE2\x80\x94 api={} healthy={}", shownURL, healthy);

  LineReader in(io.stdinFd);
  // Wake while waiting for input, so that idle connections close on time.
  in.setWakeup([&client] { return client->http->idleExpiry(); },
               [&client] { client->http->closeIdleConnections(); });
  runRequestLoop(in, *out, log, *client, shownURL);
  return 0;
}

}  // namespace scribelet
