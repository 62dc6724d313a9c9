// The progress callback, called about once a second: the response-header
// time-out, counted from the end of sending the request, and the short wait
// for a body that is only to be drained.
#include "client/curl_transfer.h"

namespace scribelet {
namespace {

using std::chrono::milliseconds;

// How long a body that is not to be read may take to follow its headers
// before it is given up (libcurl checks about once a second while waiting).
constexpr milliseconds kDrainGrace{50};

}  // namespace

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (t.replyArrived) {
    // A body that is not to be read is not waited for: a short one is
    // drained if it follows the headers at once, else left unread.
    return t.maxBodyBytes == 0 && SteadyClock::now() - t.arrivedAt >= kDrainGrace ? 1 : 0;
  }
  // The response-header time-out runs until the blank line after the
  // headers, not only until the status line.
  const auto now = SteadyClock::now();
  if (!t.requestSent) {
    if (t.uploadSize > 0) {
      t.requestSent = ulnow >= t.uploadSize;
    } else {
      // Without a body the request is on its way once the transfer has
      // started on a connection.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      t.requestSent = pretransfer > 0;
    }
    if (!t.requestSent) return 0;
    t.sentAt = now;
  }
  if (now - t.sentAt >= t.headerTimeout) {
    t.headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace scribelet
