#include "client/curl_upload.h"

#include <algorithm>
#include <cstring>

namespace scribelet {

CurlUpload::CurlUpload(const std::vector<std::string_view>& pieces) : pieces_(pieces), size_(sizeOf(pieces)) {}

curl_off_t CurlUpload::sizeOf(const std::vector<std::string_view>& pieces) {
  curl_off_t size = 0;
  for (const std::string_view p : pieces) size += static_cast<curl_off_t>(p.size());
  return size;
}

void CurlUpload::attach(CURL* c) {
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // A known size gives a Content-Length; without it libcurl would chunk.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size_);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(c, CURLOPT_READDATA, this);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
  // Larger upload buffers send big recordings noticeably faster.
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
}

std::size_t CurlUpload::fill(char* buf, std::size_t room) {
  std::size_t done = 0;
  while (done < room && piece_ < pieces_.size()) {
    const std::string_view p = pieces_[piece_];
    const std::size_t n = std::min(room - done, p.size() - offset_);
    std::memcpy(buf + done, p.data() + offset_, n);
    done += n;
    offset_ += n;
    if (offset_ == p.size()) {
      ++piece_;
      offset_ = 0;
    }
  }
  handedOut_ = handedOut_ || done > 0;
  return done;
}

size_t CurlUpload::read(char* buf, size_t size, size_t count, void* upload) {
  return static_cast<CurlUpload*>(upload)->fill(buf, size * count);
}

// The body is never rewound: libcurl would otherwise re-send a whole upload
// on a fresh connection when a reused one dies, and the client retries
// nothing. Each redirect hop starts the pieces over itself.
int CurlUpload::seek(void* upload, curl_off_t, int) {
  static_cast<CurlUpload*>(upload)->rewindAsked_ = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace scribelet
