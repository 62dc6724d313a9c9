// A scriptable fake dictation service on 127.0.0.1 with an ephemeral port,
// for tests. It records every request it receives, with the connection it
// came on, and answers by a script per method and path.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace scribelet::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // with the query, if any
  std::vector<std::pair<std::string, std::string>> headers;  // by name; a repeated name in arrival order
  std::string body;
  int connection = 0;  // the same number for requests on the same connection

  // The value of the first header with this name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location, Content-Type
  std::chrono::milliseconds delay{0};                        // wait before answering
  bool neverAnswer = false;                                  // hold the connection open, never answer
  bool gzip = false;                                         // send the body gzip-coded
};

// A reply with this status and body and nothing else special.
inline ScriptedReply replyWith(int status, std::string body = {}) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

class FakeService {
 public:
  FakeService();   // listening when the constructor returns
  ~FakeService();  // stops, releasing any request held by neverAnswer

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Every request for method and path gets reply. Without a script a request
  // gets 404 with an empty body.
  void on(const std::string& method, const std::string& path, ScriptedReply reply);
  // The next requests for method and path get these replies in turn; the last
  // one repeats.
  void onSequence(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);

  std::vector<RecordedRequest> requests() const;
  std::size_t connectionsAccepted() const;

  // Waits until at least n requests arrived or timeout passed.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace scribelet::testsupport
