// The open and close socket callbacks, through which the client knows which
// sockets libcurl keeps, and the closing of kept connections that have been
// idle too long or that a new request must not use.
#include "client/curl_connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace scribelet {

KeptConnections::KeptConnections(std::chrono::milliseconds idleTimeout)
    : idleTimeout_(idleTimeout), curl_(curl_easy_init()) {}

KeptConnections::~KeptConnections() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

CURL* KeptConnections::handle() {
  if (curl_ == nullptr) curl_ = curl_easy_init();
  return curl_;
}

void KeptConnections::watchSockets(CURL* c) {
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
}

void KeptConnections::markUsed() { lastUse_ = std::chrono::steady_clock::now(); }

std::optional<std::chrono::steady_clock::time_point> KeptConnections::idleExpiry() const {
  if (!lastUse_) return std::nullopt;
  return *lastUse_ + idleTimeout_;
}

void KeptConnections::closeIdleConnections() {
  // The connection cache belongs to the easy handle: a new handle starts
  // with none.
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  sockets_.clear();  // all of them closed with the handle
  curl_ = curl_easy_init();
  lastUse_.reset();
}

curl_socket_t KeptConnections::openSocket(void* client, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) static_cast<KeptConnections*>(client)->sockets_.push_back(s);
  return s;
}

int KeptConnections::closeSocket(void* client, curl_socket_t socket) {
  std::erase(static_cast<KeptConnections*>(client)->sockets_, socket);
  return ::close(socket);
}

// Whether a kept connection has input waiting, or was closed by its peer.
// Between requests nothing is owed on a kept connection: bytes there (a late
// CRLF, a stray reply, a "408 Request Timeout" before a close) would be read
// as the reply to the next request sent on it.
bool KeptConnections::keptConnectionUnfit() const {
  if (sockets_.empty()) return false;
  std::vector<pollfd> polled;
  for (const curl_socket_t s : sockets_) polled.push_back(pollfd{s, POLLIN, 0});
  // Anything but "nothing to report" counts, a failed poll included: the
  // cost of a wrong guess is one fresh connection.
  return ::poll(polled.data(), polled.size(), 0) != 0;
}

}  // namespace scribelet
