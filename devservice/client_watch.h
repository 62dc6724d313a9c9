// Whether the client of a request is still there, for a handler that holds
// its answer back (a latency, a hang): httplib tells a handler nothing of
// the connection. Its socket is found among the process's descriptors by the
// connection's two ends, when first asked.
#pragma once

#include <string>

namespace scribelet::devservice {

class ClientWatch {
 public:
  // The connection that came to localPort from remoteAddress:remotePort, as
  // httplib's request names them.
  ClientWatch(int localPort, std::string remoteAddress, int remotePort)
      : localPort_(localPort), remoteAddress_(std::move(remoteAddress)), remotePort_(remotePort) {}

  // True once the client has closed its end or reset the connection; false
  // while it is there, and when its socket is not found.
  bool clientLeft();

 private:
  int localPort_;
  std::string remoteAddress_;
  int remotePort_;
  int fd_ = -1;
  bool searched_ = false;
};

}  // namespace scribelet::devservice
