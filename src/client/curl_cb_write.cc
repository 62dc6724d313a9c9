// The write callback: keeps a reply body up to its limit, and past the limit
// reads a short rest to its end (so the connection can be reused) or stops.
#include "client/curl_transfer.h"

namespace scribelet {
namespace {

// Past the limit, a rest of the reply that is announced as this short is
// still read and dropped, so that the connection stays fit for reuse: a
// health reply's few bytes would otherwise cost a new connection for every
// probe.
constexpr curl_off_t kDrainBytes = 16 * 1024;

}  // namespace

// Whether the whole reply, as its Content-Length announces it, ends within
// kDrainBytes after the limit. A reply of unknown length is never drained.
// The length counts bytes on the wire, before gzip decoding, so the drain is
// also bounded by what it has decoded: a small compressed body may inflate
// to gigabytes.
bool shortRest(const Transfer& t, std::size_t more) {
  if (t.drained + more > static_cast<std::size_t>(kDrainBytes)) return false;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return false;
  return length >= 0 && length <= static_cast<curl_off_t>(t.maxBodyBytes) + kDrainBytes;
}

size_t onBody(char* buf, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  const std::size_t room = t.maxBodyBytes - t.body.size();
  if (n > room) {
    // Keep what fits. The rest is dropped: read to its end when it is short,
    // else left unread by returning short, which stops the transfer (the
    // connection is then dropped).
    t.body.append(buf, room);
    t.cut = true;
    if (!shortRest(t, n - room)) return 0;
    t.drained += n - room;
    return n;
  }
  t.body.append(buf, n);
  return n;
}

}  // namespace scribelet
