#include "testing/fake_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "testing/test_fds.h"

namespace scribelet::testsupport {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers that cpp-httplib adds to a request itself; they never came over
// the wire.
bool addedByServer(const std::string& name) {
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (strcasecmp(name.c_str(), own) == 0) return true;
  }
  return false;
}

// The request headers of the request being handled on this worker thread,
// taken before cpp-httplib gets to read the body.
thread_local HeaderList arrivedHeaders;

std::string gzipped(const std::string& plain) {
  z_stream z{};
  // 15 + 16: the largest window, with a gzip wrapper.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "fake service: deflateInit2 failed\n");
    std::abort();
  }
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    std::fprintf(stderr, "fake service: deflate failed\n");
    std::abort();
  }
  return out;
}

// cpp-httplib lets a worker wait out its keep-alive time-out on an idle
// connection even after stop(). Shutting down the service's accepted sockets
// (bound to its port, with a peer) ends those waits at once.
void shutDownConnections(int port) {
  for (int fd : acceptedSocketsOn(port)) shutdown(fd, SHUT_RDWR);
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

struct FakeService::impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, or stopping
  bool stopping = false;
  std::map<std::string, std::vector<ScriptedReply>> scripts;  // by "METHOD path"
  std::map<std::string, std::size_t> served;                  // replies used per script
  std::vector<RecordedRequest> requests;
  std::vector<int> clientPorts;  // one per connection, in order of first request

  // The reply for this request, under mu; 404 without a script.
  ScriptedReply next(const std::string& method, const std::string& target, const std::string& path) {
    auto it = scripts.find(method + " " + target);
    if (it == scripts.end()) it = scripts.find(method + " " + path);
    if (it == scripts.end() || it->second.empty()) {
      ScriptedReply notFound;
      notFound.status = 404;
      return notFound;
    }
    std::size_t& n = served[it->first];
    const auto& replies = it->second;
    const ScriptedReply& r = replies[std::min(n, replies.size() - 1)];
    ++n;
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::unique_lock lock(mu);
      auto port = std::find(clientPorts.begin(), clientPorts.end(), req.remote_port);
      if (port == clientPorts.end()) port = clientPorts.insert(clientPorts.end(), req.remote_port);
      RecordedRequest r;
      r.method = req.method;
      r.path = req.target;
      r.headers = std::move(arrivedHeaders);
      // The body may be hundreds of MB: take it rather than copy it.
      r.body = std::move(const_cast<std::string&>(req.body));
      r.connection = static_cast<int>(port - clientPorts.begin()) + 1;
      requests.push_back(std::move(r));
      changed.notify_all();

      reply = next(req.method, req.target, req.path);
      if (reply.neverAnswer) {
        changed.wait(lock, [&] { return stopping; });
        res.status = 503;
        res.set_header("Connection", "close");
        return;
      }
      if (reply.delay.count() > 0) changed.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
    if (reply.gzip) {
      res.body = gzipped(reply.body);
      res.set_header("Content-Encoding", "gzip");
    } else {
      res.body = std::move(reply.body);
    }
  }
};

FakeService::FakeService() : impl_(std::make_unique<impl>()) {
  auto& s = impl_->server;
  s.set_payload_max_length(std::numeric_limits<std::size_t>::max());
  s.set_keep_alive_max_count(1000);
  s.set_tcp_nodelay(true);  // headers and body go out in two writes
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    arrivedHeaders.clear();
    for (const auto& h : req.headers) {
      if (!addedByServer(h.first)) arrivedHeaders.push_back(h);
    }
    // The fake keeps raw bodies and answers exactly as scripted: hide from
    // cpp-httplib the headers that make it parse forms or compress replies.
    // The request object itself is not const; only the handler's view is.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Content-Type");
    headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [self = impl_.get()](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);

  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "fake service: cannot bind to 127.0.0.1\n");
    std::abort();
  }
  // The socket listens from here on; connections wait in the backlog until
  // the server thread accepts them.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // stop() only takes effect once the server runs, so wait for that.
  for (int i = 0; i < 10'000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  shutDownConnections(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeService::on(const std::string& method, const std::string& path, ScriptedReply reply) {
  onSequence(method, path, {std::move(reply)});
}

void FakeService::onSequence(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  const std::string key = method + " " + path;
  impl_->scripts[key] = std::move(replies);
  impl_->served[key] = 0;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeService::connectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientPorts.size();
}

bool FakeService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace scribelet::testsupport
