// scribelet: a sidecar that lets a desktop host dictate through a remote
// speech-to-text service over a line protocol on its standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/curl_http.h"
#include "output/streams.h"
#include "session/startup.h"

int main(int argc, char** argv) {
  // A standard stream the host left closed is taken to be empty (input) or
  // a sink (output); otherwise the next descriptor opened, such as one of
  // libcurl's sockets, would take its number and be read or written as if
  // it were that stream.
  for (int fd = 0; fd <= 2; ++fd) {
    // open gives the lowest free number, which is fd itself.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string> apiUrl;
  if (const char* value = std::getenv("DICTATION_API_URL")) apiUrl = value;

  // Standard output is the protocol: a host that closed it gets the broken-
  // pipe signal's end. Standard error is a copy of the log for people: when
  // it cannot be written, it is given up and the work goes on.
  scribelet::FdStream out(1);
  scribelet::BestEffortStream err(2);
  return scribelet::runScribelet(args, apiUrl, {0, &out, &err}, scribelet::newCurlHttpClient(),
                                 std::string(argc > 0 ? argv[0] : ""));
}
