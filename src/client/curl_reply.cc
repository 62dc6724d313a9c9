#include "client/curl_reply.h"

#include <utility>

#include "client/redirect.h"

namespace scribelet {
namespace {

using std::chrono::milliseconds;

// Past the limit, a rest of the reply that is announced as this short is
// still read and dropped, so that the connection stays fit for reuse: a
// health reply's few bytes would otherwise cost a new connection for every
// probe.
constexpr curl_off_t kDrainBytes = 16 * 1024;

// How long a body that is not to be read may take to follow its headers
// before it is given up (libcurl checks about once a second while waiting).
constexpr milliseconds kDrainGrace{50};

}  // namespace

CurlReply::CurlReply(std::size_t maxBodyBytes, milliseconds headerTimeout, curl_off_t requestBodySize)
    : maxBodyBytes_(maxBodyBytes), headerTimeout_(headerTimeout), requestBodySize_(requestBodySize) {}

void CurlReply::attach(CURL* c) {
  curl_ = c;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, guarded<onHeader>);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, guarded<onBody>);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
}

HttpReply CurlReply::take() {
  HttpReply reply;
  reply.status = status_;
  reply.body = std::move(body_);
  reply.cut = cut_;
  return reply;
}

void CurlReply::rethrowFailure() const {
  if (failure_) std::rethrow_exception(failure_);
}

// libcurl is C: no exception may cross it. One thrown by a header or body
// callback stops the transfer and is thrown again once libcurl has returned.
template <size_t (*callback)(char*, size_t, size_t, void*)>
size_t CurlReply::guarded(char* buf, size_t size, size_t count, void* reply) noexcept {
  try {
    return callback(buf, size, count, reply);
  } catch (...) {
    static_cast<CurlReply*>(reply)->failure_ = std::current_exception();
    return 0;
  }
}

size_t CurlReply::onHeader(char* buf, size_t size, size_t count, void* reply) {
  return static_cast<CurlReply*>(reply)->header(std::string_view(buf, size * count));
}

size_t CurlReply::onBody(char* buf, size_t size, size_t count, void* reply) {
  return static_cast<CurlReply*>(reply)->keep(buf, size * count);
}

int CurlReply::onProgress(void* reply, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return static_cast<CurlReply*>(reply)->progress(ulnow);
}

// The header callback sees, in order: each reply's status line, its header
// lines and the blank line after them, interim (1xx) replies first; then,
// after the final reply's headers, any trailer lines of a chunked body. Only
// the first line of a reply is its status line: a later line beginning with
// "HTTP/" is a header or a trailer.
size_t CurlReply::header(std::string_view line) {
  const std::size_t n = line.size();
  if (arrived_) return n;  // a trailer
  if (atStatusLine_) {
    // libcurl has read the code from this very line: it is the one libcurl
    // itself acts on (whether more headers follow).
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    atStatusLine_ = false;
    // 1xx replies are interim, except 101: after it the connection no
    // longer speaks HTTP, and libcurl reads the rest as a body.
    finalStatusLine_ = code >= 200 || code == 101;
  } else if (line == "\r\n" || line == "\n") {
    if (!finalStatusLine_) {
      atStatusLine_ = true;  // an interim reply ended; the next one follows
      return n;
    }
    arrived_ = true;
    arrivedAt_ = Clock::now();
    // A switch of protocols that nothing asked for is the reply: what
    // follows is not HTTP, so it is neither read nor waited for, and the
    // connection is dropped.
    if (status_ == 101) return 0;
    // Stopping here drops the transfer and its connection.
    if (leftUnread()) return 0;
  }
  return n;
}

// The progress callback, called about once a second: the response-header
// time-out, counted from the end of sending the request, and the short wait
// for a body that is only to be drained.
int CurlReply::progress(curl_off_t ulnow) {
  if (arrived_) {
    // A body that is not to be read is not waited for: a short one is
    // drained if it follows the headers at once, else left unread.
    return maxBodyBytes_ == 0 && Clock::now() - arrivedAt_ >= kDrainGrace ? 1 : 0;
  }
  // The response-header time-out runs until the blank line after the
  // headers, not only until the status line.
  const auto now = Clock::now();
  if (!requestSent_) {
    if (requestBodySize_ > 0) {
      requestSent_ = ulnow >= requestBodySize_;
    } else {
      // Without a body the request is on its way once the transfer has
      // started on a connection.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(curl_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      requestSent_ = pretransfer > 0;
    }
    if (!requestSent_) return 0;
    sentAt_ = now;
  }
  if (now - sentAt_ >= headerTimeout_) {
    headerTimedOut_ = true;
    return 1;
  }
  return 0;
}

// ---- the body's limit ----
//
// The body is kept up to maxBodyBytes_. Past that, the rest is read and
// dropped when it is short (so that the connection can be reused), else left
// unread, which stops the transfer and drops the connection. A body that is
// not to be read at all (a limit of 0) is not waited for either: progress
// gives it kDrainGrace to follow its headers.

// The write callback: keeps what fits.
size_t CurlReply::keep(const char* buf, std::size_t n) {
  const std::size_t room = maxBodyBytes_ - body_.size();
  if (n > room) {
    // Keep what fits. The rest is dropped: read to its end when it is short,
    // else left unread by returning short, which stops the transfer (the
    // connection is then dropped).
    body_.append(buf, room);
    cut_ = true;
    if (!shortRest(n - room)) return 0;
    drained_ += n - room;
    return n;
  }
  body_.append(buf, n);
  return n;
}

// At the end of the headers: a body that is not to be read, and too long to
// drain, is left unread at once.
bool CurlReply::leftUnread() const { return maxBodyBytes_ == 0 && !isFollowed(status_) && !shortRest(0); }

// Whether the whole reply, as its Content-Length announces it, ends within
// kDrainBytes after the limit. A reply of unknown length is never drained.
// The length counts bytes on the wire, before gzip decoding, so the drain is
// also bounded by what it has decoded: a small compressed body may inflate
// to gigabytes.
bool CurlReply::shortRest(std::size_t more) const {
  if (drained_ + more > static_cast<std::size_t>(kDrainBytes)) return false;
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return false;
  return length >= 0 && length <= static_cast<curl_off_t>(maxBodyBytes_) + kDrainBytes;
}

}  // namespace scribelet
