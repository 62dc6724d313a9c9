#include "startup.h"

#include "emitter.h"
#include "line_reader.h"
#include "logf.h"
#include "request_loop.h"
#include "selftest.h"
#include "unicode_text.h"
#include "url_display.h"

namespace scribelet {

int runScribelet(const std::vector<std::string>& args, std::optional<std::string> apiURLVariable,
                 processIO io,
                 std::function<std::unique_ptr<apiClient>(const std::string&)> makeClient) {
  const std::string configuredURL(trimSpace(apiURLVariable.value_or("")));
  if (configuredURL.empty()) {
    (void)io.err->write(
        "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
        "(or set the env var for standalone runs)\n");
    return 2;
  }

  std::unique_ptr<apiClient> client = makeClient(configuredURL);
  // Requests use the real URL; every text shows it with any password hidden.
  const std::string shownURL = displayURL(configuredURL);

  if (!args.empty() && (args[0] == "--selftest" || args[0] == "-selftest")) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return runSelftest(*client, shownURL, rest, *io.out);
  }

  std::unique_ptr<emitter> out = newEmitter(*io.out);
  const logf log(*out, *io.err);

  const bool healthy = client->healthy();
  outMsg ready;
  ready.Type = "ready";
  ready.APIURL = shownURL;
  ready.Healthy = healthy;
  out->emit(ready);
  log("ready \xE2\x80\x94 api=%s healthy=%v", shownURL, healthy);

  lineReader in(io.stdinFd);
  // Wake while waiting for input, so that idle connections close on time.
  in.setWakeup([&client] { return client->http->idleExpiry(); },
               [&client] { client->http->closeIdleConnections(); });
  runRequestLoop(in, *out, log, *client, shownURL);
  return 0;
}

}  // namespace scribelet
