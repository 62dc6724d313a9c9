// One transfer, one hop of a redirect chain: the state that libcurl's
// callbacks read and write for it. Each callback has a file of its own:
// curl_cb_read.cc sends the body, curl_cb_header.cc reads the status lines,
// curl_cb_write.cc keeps (or drains) the body and curl_cb_progress.cc watches
// the response-header time-out.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace scribelet {

using SteadyClock = std::chrono::steady_clock;

// What one transfer (one hop of a redirect chain) reads and writes through
// libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;

  // Upload: the request body pieces, sent back to back.
  const std::vector<std::string_view>* pieces = nullptr;
  std::size_t piece = 0;
  std::size_t offset = 0;
  curl_off_t uploadSize = 0;
  bool bodyHandedOut = false;  // the read callback gave libcurl a byte of the body

  // Reply: our own record of whether a final status line and its headers
  // arrived, since libcurl's return code cannot tell.
  int status = 0;
  bool atStatusLine = true;  // the next header line starts a reply
  bool finalStatusLine = false;
  bool replyArrived = false;
  SteadyClock::time_point arrivedAt;
  std::string body;
  std::size_t maxBodyBytes = 0;
  bool cut = false;         // more than maxBodyBytes arrived
  std::size_t drained = 0;  // decoded bytes read past maxBodyBytes and dropped

  // Response-header time-out, counted from the end of sending the request.
  std::chrono::milliseconds headerTimeout{0};
  bool requestSent = false;
  SteadyClock::time_point sentAt;
  bool headerTimedOut = false;

  // libcurl asked to rewind the upload, to send it again on a fresh
  // connection after a reused one closed without a reply.
  bool rewindAsked = false;

  // An exception thrown in a callback (memory running out while keeping the
  // reply), held until libcurl has returned.
  std::exception_ptr failure;
};

// CURLOPT_READFUNCTION and CURLOPT_SEEKFUNCTION (curl_cb_read.cc).
size_t readBody(char* buf, size_t size, size_t count, void* userdata);
int cannotSeek(void* userdata, curl_off_t, int);

// CURLOPT_HEADERFUNCTION (curl_cb_header.cc).
size_t onHeader(char* buf, size_t size, size_t count, void* userdata);

// CURLOPT_WRITEFUNCTION (curl_cb_write.cc), and whether the rest of a reply
// past the limit is short enough to be read and dropped.
size_t onBody(char* buf, size_t size, size_t count, void* userdata);
bool shortRest(const Transfer& t, std::size_t more);

// CURLOPT_XFERINFOFUNCTION (curl_cb_progress.cc).
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

// libcurl is C: no exception may cross it. One thrown by a header or body
// callback stops the transfer and is thrown again once libcurl has returned.
template <size_t (*callback)(char*, size_t, size_t, void*)>
size_t guarded(char* buf, size_t size, size_t count, void* userdata) noexcept {
  try {
    return callback(buf, size, count, userdata);
  } catch (...) {
    static_cast<Transfer*>(userdata)->failure = std::current_exception();
    return 0;
  }
}

}  // namespace scribelet
