// The record of one request, held by the handler that answers it: when the
// request came, its entry on the page while it waits, and, once the handler
// is done, its answer. That answer then goes to the log (one line) and to
// the page's list: health probes are counted there, the page's own requests
// left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "request_log.h"

namespace scribelet::devservice {

using LogSink = std::function<void(const std::string& line)>;

class RequestRecord {
 public:
  // The request is taken up now. Both outlive the record.
  RequestRecord(std::string method, std::string path, RequestLog& requests, const LogSink& log);
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Lists the request with its upload before it is answered, so that an
  // upload that is held shows while it waits; finish() completes the entry.
  void listUpload(UploadFields upload);

  // The answer, as the handler leaves it: the body before httplib compresses
  // it for a client that asks for that. Call once.
  void finish(int status, std::string_view body);

 private:
  const std::string method_;
  const std::string path_;
  RequestLog& requests_;
  const LogSink& log_;
  const std::chrono::steady_clock::time_point start_;
  const std::int64_t arrivalUnixMs_;
  std::optional<std::uint64_t> entry_;  // the id of the request when it is listed already
};

}  // namespace scribelet::devservice
