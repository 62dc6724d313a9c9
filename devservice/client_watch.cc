#include "client_watch.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace scribelet::devservice {
namespace {

// The numeric address and port of a socket address, as httplib writes them.
bool addressOf(const sockaddr_storage& addr, socklen_t len, std::string& host, int& port) {
  char hostText[NI_MAXHOST];
  char portText[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, hostText, sizeof hostText, portText, sizeof portText,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  host = hostText;
  port = std::atoi(portText);
  return true;
}

int findSocket(int localPort, const std::string& remoteAddress, int remotePort) {
  const long openMax = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < openMax; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    std::string host;
    int port = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        !addressOf(local, localLen, host, port) || port != localPort) {
      continue;
    }
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && addressOf(peer, peerLen, host, port) &&
        port == remotePort && host == remoteAddress) {
      return fd;
    }
  }
  return -1;
}

}  // namespace

bool ClientWatch::clientLeft() {
  if (!searched_) {
    fd_ = findSocket(localPort_, remoteAddress_, remotePort_);
    searched_ = true;
  }
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  // Readable: the end of the stream, an error, or more from a client that
  // is still there (a request sent ahead).
  char c;
  const ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace scribelet::devservice
