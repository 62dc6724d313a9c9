// A server on a raw socket for tests, for exchanges that cpp-httplib will not
// produce: a connection closed or reset at a chosen point, a reply cut short,
// bytes sent exactly as given, a TLS handshake driven by hand. It listens on
// 127.0.0.1 with an ephemeral port; one thread accepts the connections and
// runs the test's script on each in turn.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/test_fds.h"
#include "text/ascii.h"

namespace scribelet::testsupport {

// One accepted connection, as its script sees it. Every wait is bounded: a
// peer silent for kQuiet, or the server stopping, ends it.
class RawConnection {
 public:
  static constexpr int kQuietMs = 5000;

  RawConnection(int index, int fd, int stopFd) : index_(index), fd_(fd), stopFd_(stopFd) {}

  int index() const { return index_; }  // 0 for the first connection
  int fd() const { return fd_; }        // blocking, with 5 s send/receive time-outs

  // Reads up to the blank line that ends a request head and returns the head
  // with it; "" when the connection ends first. Bytes after the head are kept
  // for readBody.
  std::string readHead() {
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

  // Reads the body of the head just read, by its Content-Length, but at most
  // limit bytes of it. Returns what arrived before the body ended, the peer
  // went away or the limit was reached.
  std::string readBody(std::size_t limit = SIZE_MAX) {
    const std::size_t want = std::min(bodyLeft_, limit);
    while (pending_.size() < want && receive()) {
    }
    std::string body = pending_.substr(0, want);
    pending_.erase(0, body.size());
    bodyLeft_ -= body.size();
    return body;
  }

  // A whole request: its head and its body.
  std::string readRequest() {
    std::string head = readHead();
    return head.empty() ? head : head + readBody();
  }

  // Sends all of bytes; false when the peer went away (never a SIGPIPE).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!waitFor(POLLOUT)) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes abortively: the peer sees a reset, not an orderly end.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Holds the connection until the peer closes it, the server stops or
  // limit passes; whatever arrives meanwhile is read and dropped.
  void holdUntilClosed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end && waitFor(POLLIN)) {
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The value of Content-Length in a request or reply head, or 0.
  static std::size_t contentLength(std::string_view head) {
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

 private:
  // True when fd_ is ready for events; false on silence, stop or error.
  bool waitFor(short events) {
    if (fd_ < 0) return false;
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(p, 2, kQuietMs);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && p[1].revents == 0 && p[0].revents != 0;
    }
  }

  // Appends what arrives next to pending_; false at the end or on silence.
  bool receive() {
    char buf[65536];
    if (!waitFor(POLLIN)) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int index_;
  int fd_;
  int stopFd_;
  std::string pending_;       // received and not yet returned
  std::size_t bodyLeft_ = 0;  // body bytes of the last head not yet returned
};

class RawServer {
 public:
  // Runs script on each connection that arrives, one at a time, up to
  // maxConnections of them; the connection is closed when the script returns.
  RawServer(int maxConnections, std::function<void(RawConnection&)> script) {
    if (!pipeCloseOnExec(stop_)) return;
    listener_ = socketCloseOnExec(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        !setBlocking(listener_, false)) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, maxConnections, script = std::move(script)] {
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
        RawConnection connection(i, fd, stop_[0]);
        script(connection);
      }
    });
  }

  // Stops at once: a script waiting on its connection is woken too.
  ~RawServer() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool listening() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace scribelet::testsupport
