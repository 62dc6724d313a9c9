// The upload side of one transfer (one hop of a redirect chain): the request
// body handed to libcurl as its pieces back to back, and every rewind of it
// refused.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace scribelet {

class CurlUpload {
 public:
  // The caller keeps the pieces, and their bytes, alive until the transfer
  // has ended.
  explicit CurlUpload(const std::vector<std::string_view>& pieces);
  CurlUpload(const CurlUpload&) = delete;
  CurlUpload& operator=(const CurlUpload&) = delete;

  // Has c send the body as a POST with a Content-Length, through this.
  void attach(CURL* c);

  // The body's size in bytes.
  curl_off_t size() const { return size_; }
  static curl_off_t sizeOf(const std::vector<std::string_view>& pieces);

  // Copies the next bytes of the body into buf, as many as fit in room;
  // 0 once the body has been handed out whole. libcurl's read callback.
  std::size_t fill(char* buf, std::size_t room);

  // Whether libcurl was given a byte of the body.
  bool bodyHandedOut() const { return handedOut_; }

  // Whether libcurl asked to rewind the body, to send it again on a fresh
  // connection after a reused one closed without a reply. It was refused.
  bool rewindAsked() const { return rewindAsked_; }

 private:
  static size_t read(char* buf, size_t size, size_t count, void* upload);
  static int seek(void* upload, curl_off_t offset, int origin);

  const std::vector<std::string_view>& pieces_;
  const curl_off_t size_;
  std::size_t piece_ = 0;   // the piece the next byte comes from
  std::size_t offset_ = 0;  // and its place in it
  bool handedOut_ = false;
  bool rewindAsked_ = false;
};

}  // namespace scribelet
