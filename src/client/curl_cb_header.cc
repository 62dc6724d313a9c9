// The header callback: which status line starts the final reply (interim
// 1xx replies come first), and when its headers have all arrived.
#include "client/curl_transfer.h"
#include "client/redirect.h"

namespace scribelet {

// The header callback sees, in order: each reply's status line, its header
// lines and the blank line after them, interim (1xx) replies first; then,
// after the final reply's headers, any trailer lines of a chunked body. Only
// the first line of a reply is its status line: a later line beginning with
// "HTTP/" is a header or a trailer.
size_t onHeader(char* buf, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  const std::string_view line(buf, n);
  if (t.replyArrived) return n;  // a trailer
  if (t.atStatusLine) {
    // libcurl has read the code from this very line: it is the one libcurl
    // itself acts on (whether more headers follow).
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);
    t.atStatusLine = false;
    // 1xx replies are interim, except 101: after it the connection no
    // longer speaks HTTP, and libcurl reads the rest as a body.
    t.finalStatusLine = code >= 200 || code == 101;
  } else if (line == "\r\n" || line == "\n") {
    if (!t.finalStatusLine) {
      t.atStatusLine = true;  // an interim reply ended; the next one follows
      return n;
    }
    t.replyArrived = true;
    t.arrivedAt = SteadyClock::now();
    // A switch of protocols that nothing asked for is the reply: what
    // follows is not HTTP, so it is neither read nor waited for, and the
    // connection is dropped.
    if (t.status == 101) return 0;
    // A body that is not to be read, and too long to drain, is left unread
    // at once: stopping here drops the transfer and its connection.
    if (t.maxBodyBytes == 0 && !isFollowed(t.status) && !shortRest(t, 0)) return 0;
  }
  return n;
}

}  // namespace scribelet
