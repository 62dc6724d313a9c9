// A server on a raw socket for tests, for exchanges that cpp-httplib will not
// produce: a connection closed or reset at a chosen point, a reply cut short,
// bytes sent exactly as given, a TLS handshake driven by hand. It listens on
// 127.0.0.1 with an ephemeral port; one thread accepts the connections and
// runs the test's script on each in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace scribelet::testsupport {

// One accepted connection, as its script sees it. Every wait is bounded: a
// peer silent for kQuiet, or the server stopping, ends it.
class RawConnection {
 public:
  static constexpr int kQuietMs = 5000;

  RawConnection(int index, int fd, int stopFd) : index_(index), fd_(fd), stopFd_(stopFd) {}
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int index() const { return index_; }  // 0 for the first connection
  int fd() const { return fd_; }        // blocking, with 5 s send/receive time-outs

  // Reads up to the blank line that ends a request head and returns the head
  // with it; "" when the connection ends first. Bytes after the head are kept
  // for readBody.
  std::string readHead();

  // Reads the body of the head just read, by its Content-Length, but at most
  // limit bytes of it. Returns what arrived before the body ended, the peer
  // went away or the limit was reached.
  std::string readBody(std::size_t limit = SIZE_MAX);

  // A whole request: its head and its body.
  std::string readRequest();

  // Sends all of bytes; false when the peer went away (never a SIGPIPE).
  bool send(std::string_view bytes);

  // Closes abortively: the peer sees a reset, not an orderly end.
  void reset();

  // Holds the connection until the peer closes it, the server stops or
  // limit passes; whatever arrives meanwhile is read and dropped.
  void holdUntilClosed(std::chrono::milliseconds limit);

  // The value of Content-Length in a request or reply head, or 0.
  static std::size_t contentLength(std::string_view head);

 private:
  // True when fd_ is ready for events; false on silence, stop or error.
  bool waitFor(short events);

  // Appends what arrives next to pending_; false at the end or on silence.
  bool receive();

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
  RawServer(int maxConnections, std::function<void(RawConnection&)> script);

  // Stops at once: a script waiting on its connection is woken too.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool listening() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void serve(int maxConnections, const std::function<void(RawConnection&)>& script);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace scribelet::testsupport
