// An in-process stand-in for the HTTP layer: records each request (body
// joined into one string) and answers from a script, for tests of the
// service client, the session and the self-test.
#pragma once

#include <deque>
#include <new>
#include <string>
#include <vector>

#include "client/http.h"

namespace scribelet::testsupport {

struct SentRequest {
  HttpRequest request;  // body views cleared: they die with the call
  std::string body;     // the pieces joined
};

class FakeHttpClient final : public HttpClient {
 public:
  // Answers in turn; the last answer repeats. Without any: status 200 with
  // an empty JSON object.
  std::deque<HttpResult> answers;
  std::vector<SentRequest>* sent = nullptr;  // where requests are recorded
  bool outOfMemory = false;                  // send throws std::bad_alloc, recording nothing

  HttpResult send(const HttpRequest& request) override {
    if (outOfMemory) throw std::bad_alloc();
    if (sent != nullptr) {
      SentRequest copy{request, {}};
      for (std::string_view piece : request.body) copy.body.append(piece);
      copy.request.body.clear();
      sent->push_back(std::move(copy));
    }
    if (answers.empty()) return reply(200, "{}");
    HttpResult next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  }

  static HttpResult reply(int status, std::string body) {
    HttpReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
  }
  // sent: whether any byte of the request went out before the failure.
  static HttpResult failure(HttpErrorKind kind, std::string text, bool sent = true) {
    return HttpError{kind, std::move(text), sent};
  }
};

}  // namespace scribelet::testsupport
