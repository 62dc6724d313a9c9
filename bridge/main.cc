// scribelet: a sidecar that lets a desktop host dictate through a remote
// speech-to-text service over a line protocol on its standard streams.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "startup.h"
#include "streams.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string> apiURL;
  if (const char* value = std::getenv("DICTATION_API_URL")) apiURL = value;

  scribelet::fdStream out(1);
  scribelet::fdStream err(2);
  return scribelet::runScribelet(args, apiURL, {0, &out, &err},
                                 [](const std::string& url) { return scribelet::newAPIClient(url); });
}
