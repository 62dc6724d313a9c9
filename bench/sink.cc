// scribelet-bench-sink: the smallest stand-in for the dictation service that
// the upload benchmark needs. It listens on 127.0.0.1 on a free port, prints
// that port on one line, and speaks just enough HTTP/1.1 (kept-alive
// connections, Content-Length bodies, "Expect: 100-continue"):
//
//   GET  /health   200 {"status":"ok"}
//   GET  /connections  200 {"connections":N}, the connections accepted so
//                  far, so a benchmark can check that a client kept one alive
//   POST /dictate  reads the whole body, keeping none of it, then 200 and a
//                  small transcript that says how many bytes the form's file
//                  part held, so a benchmark can check that a client sent
//                  the whole recording.
//
// It is written on plain sockets rather than an HTTP library on purpose: a
// library that parses the multipart form as it streams in spends more time
// per byte than the clients being measured, and both would then only time
// the sink. Here the body is received in 1 MiB reads and only its first and
// last bytes are looked at. SIGINT or SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long> accepted{0};

constexpr std::size_t kReadSize = 1 << 20;     // one recv of the body
constexpr std::size_t kMaxHeader = 64 * 1024;  // request line and headers
constexpr std::size_t kKeepFront = 64 * 1024;  // body bytes kept to find the file part
constexpr std::size_t kKeepBack = 512;         // body bytes kept to find the closing delimiter

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool reply(int fd, int status, std::string_view reason, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
  out.append(body);
  return sendAll(fd, out);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Request {
  std::string method;
  std::string path;
  std::uint64_t contentLength = 0;
  std::string boundary;  // of a multipart form, else empty
  bool expectContinue = false;
  bool chunked = false;
  bool close = false;
};

Request parseHead(std::string_view head) {
  Request r;
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, lineEnd);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  r.method = std::string(first.substr(0, sp1));
  if (sp1 != std::string_view::npos) r.path = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  r.close = first.substr(sp2 == std::string_view::npos ? first.size() : sp2 + 1) == "HTTP/1.0";

  std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
      r.contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      r.chunked = !equalsNoCase(value, "identity");
    } else if (equalsNoCase(name, "Expect")) {
      r.expectContinue = equalsNoCase(value, "100-continue");
    } else if (equalsNoCase(name, "Connection")) {
      r.close = equalsNoCase(value, "close");
    } else if (equalsNoCase(name, "Content-Type")) {
      const std::size_t b = value.find("boundary=");
      if (b != std::string_view::npos) {
        std::string_view boundary = value.substr(b + 9);
        boundary = boundary.substr(0, boundary.find(';'));
        if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
        r.boundary = std::string(boundary);
      }
    }
  }
  return r;
}

// The size of the form's file part, from the body's first and last bytes:
// it starts after the blank line that ends the headers of the part with a
// filename and, being the last part, ends at the closing delimiter. -1 when
// the body is not laid out that way.
long long fileBytes(const std::string& front, const std::string& back, std::uint64_t total,
                    const std::string& boundary) {
  if (boundary.empty()) return -1;
  const std::size_t name = front.find("filename=");
  if (name == std::string::npos) return -1;
  const std::size_t start = front.find("\r\n\r\n", name);
  if (start == std::string::npos) return -1;
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  if (back.size() < closing.size() || back.compare(back.size() - closing.size(), closing.size(), closing) != 0) {
    return -1;
  }
  const long long size = static_cast<long long>(total) - static_cast<long long>(start + 4 + closing.size());
  return size < 0 ? -1 : size;
}

void serve(int fd) {
  std::vector<char> buf(kReadSize);
  std::size_t have = 0;  // bytes in buf not yet consumed
  for (;;) {
    // The request line and headers.
    std::size_t headEnd = std::string_view::npos;
    for (;;) {
      headEnd = std::string_view(buf.data(), have).find("\r\n\r\n");
      if (headEnd != std::string_view::npos) break;
      if (have >= kMaxHeader) {
        reply(fd, 431, "Request Header Fields Too Large", "{}", true);
        return;
      }
      const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    const Request r = parseHead(std::string_view(buf.data(), headEnd));
    std::size_t used = headEnd + 4;
    if (r.chunked) {
      reply(fd, 411, "Length Required", "{\"error\":\"chunked bodies are not read\",\"stage\":\"upload\"}", true);
      return;
    }
    if (r.expectContinue && r.contentLength > have - used && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;

    // The body, read and dropped; only its ends are kept.
    std::string front;
    std::string back;
    std::uint64_t left = r.contentLength;
    for (;;) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, have - used));
      const std::string_view piece(buf.data() + used, take);
      if (front.size() < kKeepFront) front.append(piece.substr(0, kKeepFront - front.size()));
      back.append(piece.substr(piece.size() - std::min(piece.size(), kKeepBack)));
      if (back.size() > kKeepBack) back.erase(0, back.size() - kKeepBack);
      used += take;
      left -= take;
      if (left == 0) break;
      used = have = 0;
      const ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have = static_cast<std::size_t>(n);
    }
    // Whatever followed the body (a pipelined request) moves to the front.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.begin() + static_cast<std::ptrdiff_t>(have),
              buf.begin());
    have -= used;

    bool ok = false;
    if (r.path == "/health" && r.method == "GET") {
      ok = reply(fd, 200, "OK", "{\"status\":\"ok\"}", r.close);
    } else if (r.path == "/connections" && r.method == "GET") {
      ok = reply(fd, 200, "OK", "{\"connections\":" + std::to_string(accepted.load()) + "}", r.close);
    } else if (r.path == "/dictate" && r.method == "POST") {
      const long long file = fileBytes(front, back, r.contentLength, r.boundary);
      const std::string text =
          "received " + std::to_string(file) + " file bytes in a body of " + std::to_string(r.contentLength) + " bytes";
      ok = reply(fd, 200, "OK",
                 "{\"raw_text\":\"" + text + "\",\"cleaned_text\":\"" + text + "\",\"type\":\"prose\",\"applied\":[]}",
                 r.close);
    } else if (r.path == "/health" || r.path == "/dictate") {
      ok = reply(fd, 405, "Method Not Allowed", "{\"error\":\"method not allowed\"}", r.close);
    } else {
      ok = reply(fd, 404, "Not Found", "{\"error\":\"not found\"}", r.close);
    }
    if (!ok || r.close) return;
  }
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("scribelet-bench-sink: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  signal(SIGPIPE, SIG_IGN);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("scribelet-bench-sink: accept");
      return 1;
    }
    ++accepted;
    // Small replies go out at once, not after the client's delayed ack.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stalls does not keep its thread for ever.
    const timeval idle{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
