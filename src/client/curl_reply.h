// The reply side of one transfer (one hop of a redirect chain), from
// libcurl's header, write and progress callbacks: which status line starts
// the final reply, its body kept up to a limit, and the response-header
// time-out. libcurl's own return code cannot tell whether a reply arrived;
// this keeps that record.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "client/http.h"

namespace scribelet {

class CurlReply {
 public:
  // maxBodyBytes: how much of the body to keep (see HttpRequest). The
  // response-header time-out counts from the end of sending the request,
  // whose body has requestBodySize bytes (0 for none).
  CurlReply(std::size_t maxBodyBytes, std::chrono::milliseconds headerTimeout, curl_off_t requestBodySize);
  CurlReply(const CurlReply&) = delete;
  CurlReply& operator=(const CurlReply&) = delete;

  // Has c report the reply here.
  void attach(CURL* c);

  // After the transfer: whether a final status line and its headers arrived,
  // with what status, and whether the response-header time-out ended it.
  bool arrived() const { return arrived_; }
  int status() const { return status_; }
  bool headerTimedOut() const { return headerTimedOut_; }

  // The reply, once it arrived: its status and the body kept.
  HttpReply take();

  // Throws again what a callback threw (memory running out while keeping
  // the body): no exception may cross libcurl, so it was held until libcurl
  // returned.
  void rethrowFailure() const;

 private:
  using Clock = std::chrono::steady_clock;

  static size_t onHeader(char* buf, size_t size, size_t count, void* reply);
  static size_t onBody(char* buf, size_t size, size_t count, void* reply);
  static int onProgress(void* reply, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
  template <size_t (*callback)(char*, size_t, size_t, void*)>
  static size_t guarded(char* buf, size_t size, size_t count, void* reply) noexcept;

  size_t header(std::string_view line);
  int progress(curl_off_t ulnow);

  // The body's limit.
  size_t keep(const char* buf, std::size_t n);
  bool leftUnread() const;
  bool shortRest(std::size_t more) const;

  CURL* curl_ = nullptr;
  const std::size_t maxBodyBytes_;
  const std::chrono::milliseconds headerTimeout_;
  const curl_off_t requestBodySize_;

  int status_ = 0;
  bool atStatusLine_ = true;  // the next header line starts a reply
  bool finalStatusLine_ = false;
  bool arrived_ = false;
  Clock::time_point arrivedAt_;
  std::string body_;
  bool cut_ = false;         // more than maxBodyBytes_ arrived
  std::size_t drained_ = 0;  // decoded bytes read past maxBodyBytes_ and dropped

  bool requestSent_ = false;
  Clock::time_point sentAt_;
  bool headerTimedOut_ = false;

  std::exception_ptr failure_;
};

}  // namespace scribelet
