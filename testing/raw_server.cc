/*
 * Serves raw TCP connections on a loopback port, one after another on a single background thread.
 * serve() accepts a connection, wraps it in a RawConnection and runs the script on it, which can
 * read requests piecemeal and send any bytes. Bytes received past a head stay in pending_ for the
 * next read. One stop pipe, polled by both the accept loop and waitFor(), lets the destructor end
 * the thread.
 */
#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "testing/test_fds.h"
#include "text/ascii.h"

namespace scribelet::testsupport {

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawConnection::readHead() {
  for (;;) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      bodyLeft_ = contentLength(head);
      return head;
    }
    if (!receive()) return "";
  }
}

// May be called repeatedly for one body: with 10 bytes left and a limit of 4 it returns 4 and
// leaves 6. The result is shorter than asked when the peer closes, falls silent or the server
// stops.
std::string RawConnection::readBody(std::size_t limit) {
  const std::size_t want = std::min(bodyLeft_, limit);
  while (pending_.size() < want && receive()) {
  }
  std::string body = pending_.substr(0, want);
  pending_.erase(0, body.size());
  bodyLeft_ -= body.size();
  return body;
}

std::string RawConnection::readRequest() {
  std::string head = readHead();
  return head.empty() ? head : head + readBody();
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitFor(POLLOUT)) return false;
    // MSG_DONTWAIT sends a full socket buffer back to waitFor(), which also notices a stop; a
    // blocking send would not.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::reset() {
  // Lingering for zero seconds makes close() send a RST instead of a normal FIN.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::holdUntilClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end && waitFor(POLLIN)) {
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

std::size_t RawConnection::contentLength(std::string_view head) {
  // The leading CRLF ties the match to the start of a line, so "X-Content-Length:" does not count.
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t i = 0; i + name.size() <= head.size(); ++i) {
    if (!std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(i),
                    [](char want, char c) { return want == asciiLower(c); })) {
      continue;
    }
    return std::strtoull(std::string(head.substr(i + name.size(), 24)).c_str(), nullptr, 10);
  }
  return 0;
}

bool RawConnection::waitFor(short events) {
  if (fd_ < 0) return false;
  pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(p, 2, kQuietMs);
    if (ready < 0 && errno == EINTR) continue;
    // A stop outranks pending data. Hang-ups and errors count as ready, so the caller's recv or
    // send reports them.
    return ready > 0 && p[1].revents == 0 && p[0].revents != 0;
  }
}

bool RawConnection::receive() {
  char buf[65536];
  if (!waitFor(POLLIN)) return false;
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

RawServer::RawServer(int maxConnections, std::function<void(RawConnection&)> script) {
  if (!pipeCloseOnExec(stop_)) return;
  listener_ = socketCloseOnExec(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose one, which getsockname() then reads back. The listener is
  // non-blocking because a connection can vanish between poll and accept, and a blocking accept
  // would then miss the stop.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !setBlocking(listener_, false)) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, maxConnections, script = std::move(script)] { serve(maxConnections, script); });
}

void RawServer::serve(int maxConnections, const std::function<void(RawConnection&)>& script) {
  for (int i = 0; i < maxConnections; ++i) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) {
        --i;
        continue;
      }
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = acceptCloseOnExec(listener_);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // gone again before the accept
        --i;
        continue;
      }
      return;
    }
    accepted_.fetch_add(1);
    noBrokenPipeSignal(fd);
    const timeval quiet{RawConnection::kQuietMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
    // Lives for one pass, so the socket closes when the script returns.
    RawConnection connection(i, fd, stop_[0]);
    script(connection);
  }
}

RawServer::~RawServer() {
  // Nobody reads this byte, so the pipe stays readable for every later poll. The descriptors close
  // only after the join, since the thread still uses them.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace scribelet::testsupport
