#include "request_record.h"

#include <fmt/format.h>

namespace scribelet::devservice {
namespace {

// The page, the endpoints it uses and the icon a browser asks for: the page
// does not list their requests.
bool isPageRoute(std::string_view path) { return path == "/" || path == "/favicon.ico" || path.starts_with("/_/"); }

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RequestRecord::RequestRecord(std::string method, std::string path, RequestLog& requests, const LogSink& log)
    : method_(std::move(method)),
      path_(std::move(path)),
      requests_(requests),
      log_(log),
      start_(std::chrono::steady_clock::now()),
      arrivalUnixMs_(unixMsNow()) {}

void RequestRecord::listUpload(UploadFields upload) {
  LoggedRequest entry;
  entry.unixMs = arrivalUnixMs_;
  entry.method = method_;
  entry.path = path_;
  entry.upload = std::move(upload);
  entry_ = requests_.add(std::move(entry));
}

void RequestRecord::finish(int status, std::string_view body) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // The page's own look-ups, four times a second for each open page, would
  // bury the requests the log is for.
  const bool pagePoll = method_ == "GET" && path_ == "/_/state" && status == 200;
  if (!pagePoll) log_(fmt::format("{} {} {} {}ms", method_, path_, status, ms));

  if (isPageRoute(path_)) return;
  if (path_ == "/health" && method_ == "GET") {
    requests_.countHealthProbe();
    return;
  }
  if (entry_) {
    requests_.answer(*entry_, status, keptText(body), ms);
    return;
  }
  LoggedRequest entry;
  entry.unixMs = arrivalUnixMs_;
  entry.method = method_;
  entry.path = path_;
  entry.status = status;
  entry.reply = keptText(body);
  entry.latencyMs = ms;
  requests_.add(std::move(entry));
}

}  // namespace scribelet::devservice
