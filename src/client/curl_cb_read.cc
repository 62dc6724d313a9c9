// The callbacks that send a request body: libcurl's read callback, which
// hands it the body pieces back to back, and its seek callback, which refuses
// every rewind.
#include <algorithm>
#include <cstring>

#include "client/curl_transfer.h"

namespace scribelet {

size_t readBody(char* buf, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t room = size * count;
  std::size_t done = 0;
  while (done < room && t.piece < t.pieces->size()) {
    const std::string_view p = (*t.pieces)[t.piece];
    const std::size_t n = std::min(room - done, p.size() - t.offset);
    std::memcpy(buf + done, p.data() + t.offset, n);
    done += n;
    t.offset += n;
    if (t.offset == p.size()) {
      ++t.piece;
      t.offset = 0;
    }
  }
  t.bodyHandedOut = t.bodyHandedOut || done > 0;
  return done;
}

// The body is never rewound: libcurl would otherwise re-send a whole upload
// on a fresh connection when a reused one dies, and the client retries
// nothing. Each redirect hop starts the pieces over itself.
int cannotSeek(void* userdata, curl_off_t, int) {
  static_cast<Transfer*>(userdata)->rewindAsked = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace scribelet
