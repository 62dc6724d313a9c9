// Which requests the service answers: those addressed to it by one of its
// own names, sent by no page or by its own. A page elsewhere whose name is
// made to resolve to this machine (DNS rebinding) still sends that name as
// Host; a page of another site sends its Origin with every upload, even one
// that needs no permission from the service (a "no-cors" POST).
#pragma once

#include <optional>
#include <string>

namespace scribelet::devservice {

struct Addressing {
  std::optional<std::string> host;    // the request's Host header
  std::optional<std::string> origin;  // its Origin header
  std::string localAddress;           // where the connection came to: "127.0.0.1", "::1", ...
  int localPort = 0;
  std::string serviceHost;  // the name the service was told to listen on (--host)
};

// Why the request is not the service's own, as a text for the 403 reply; or
// nothing when it is. Its Host must be HOST:PORT, with PORT the port the
// connection came to and HOST 127.0.0.1, localhost, [::1], the address the
// connection came to or the name given with --host (letter case aside; port
// 80 may be left out). An Origin, when there is one, must be http:// and such
// a Host: "null" and every other site are refused.
std::optional<std::string> refusalOf(const Addressing& request);

}  // namespace scribelet::devservice
