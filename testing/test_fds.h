// Descriptors for the test support, opened in portable POSIX forms: each one
// is closed on exec, so that a sidecar started meanwhile holds none of them
// (a server's end of a connection left open in a child would keep its peer
// from seeing the close), and a send to a peer that went away fails with
// EPIPE instead of ending the test process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace scribelet::testsupport {

// Opening a descriptor and marking it close-on-exec are two steps, and a
// child forked between them would keep it. Both steps run under a shared hold
// of this lock; fork runs under a sole hold.
inline std::shared_mutex& descriptorLock() {
  static std::shared_mutex lock;
  return lock;
}

inline bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

inline bool setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// socket(2), closed on exec; -1 on failure.
inline int socketCloseOnExec(int domain, int type, int protocol) {
  std::shared_lock hold(descriptorLock());
  const int fd = ::socket(domain, type, protocol);
  if (fd >= 0 && !setCloseOnExec(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// accept(2) on a non-blocking listener: the connection waiting, closed on
// exec and blocking (BSD systems pass the listener's O_NONBLOCK on, Linux
// does not). -1 with EAGAIN or EWOULDBLOCK when none is waiting.
inline int acceptCloseOnExec(int listener) {
  std::shared_lock hold(descriptorLock());
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0 && (!setCloseOnExec(fd) || !setBlocking(fd, true))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// pipe(2), both ends closed on exec.
inline bool pipeCloseOnExec(int fds[2]) {
  std::shared_lock hold(descriptorLock());
  if (::pipe(fds) != 0) return false;
  if (setCloseOnExec(fds[0]) && setCloseOnExec(fds[1])) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  fds[0] = fds[1] = -1;
  return false;
}

// SIGPIPE ignored in the test process from now on; children started by the
// process runner get the default back.
inline void ignoreBrokenPipeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// Sends on socket fd to a peer that went away fail with EPIPE rather than
// raise SIGPIPE: by the socket's own option where the system has one, else
// by ignoring the signal in the whole test process.
inline void noBrokenPipeSignal([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  ignoreBrokenPipeSignals();
#endif
}

// The descriptors of this process that were accepted on port: bound to it
// on IPv4, with a peer (the listener has none).
inline std::vector<int> acceptedSocketsOn(int port) {
  std::vector<int> accepted;
  const long openMax = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < openMax; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
      accepted.push_back(fd);
    }
  }
  return accepted;
}

}  // namespace scribelet::testsupport
