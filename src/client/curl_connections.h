// The connections libcurl keeps alive between requests. They live in the
// connection cache of the easy handle, so the handle is kept here with them,
// along with the sockets libcurl has open and when the last request ended.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <vector>

namespace scribelet {

class KeptConnections {
 public:
  explicit KeptConnections(std::chrono::milliseconds idleTimeout);
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // The easy handle; a new one when there is none. nullptr when libcurl
  // cannot make one.
  CURL* handle();

  // Has libcurl open and close the sockets of c through this.
  void watchSockets(CURL* c);

  // A request ended now: the idle time of its connection starts.
  void markUsed();

  // When the kept connections become stale, or nothing when none are kept.
  std::optional<std::chrono::steady_clock::time_point> idleExpiry() const;

  void closeIdleConnections();

  // Whether a kept connection has input waiting, or was closed by its peer.
  bool keptConnectionUnfit() const;

 private:
  // The sockets libcurl opens, and closes, through these, so that the
  // client knows which are open: between requests, those of the kept
  // connections.
  static curl_socket_t openSocket(void* client, curlsocktype, curl_sockaddr* address);
  static int closeSocket(void* client, curl_socket_t socket);

  std::chrono::milliseconds idleTimeout_;
  CURL* curl_;
  std::optional<std::chrono::steady_clock::time_point> lastUse_;
  std::vector<curl_socket_t> sockets_;
};

}  // namespace scribelet
