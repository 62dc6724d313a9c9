// What the dev service's page shows: the latest requests that reached the
// service, with the uploads' recordings, and a count of health probes. Shared
// by the server's worker threads; every member takes the one lock. All it
// keeps (recordings, form fields, replies, paths) counts against one budget
// of bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "wav_info.h"
#include "waveform.h"

namespace scribelet::devservice {

inline constexpr std::size_t kKeptRequests = 100;
inline constexpr std::size_t kKeptBytesLimit = std::size_t{256} << 20;
inline constexpr std::size_t kKeptTextBytes = std::size_t{64} << 10;
inline constexpr int kWaveformColumns = 240;

// A recording's bytes as received, shared by the upload being answered and
// the page's list, so that neither needs a copy.
using SharedBytes = std::shared_ptr<const std::string>;
inline SharedBytes sharedBytes(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// A client's text as the page shows it: its first kKeptTextBytes, cut where a
// character starts, and the size of the whole. A person reads no more, and
// the page's list stays small enough to send.
struct KeptText {
  std::string start;
  std::size_t bytes = 0;
  bool operator==(const KeptText&) const = default;
};
KeptText keptText(std::string_view text);

// The fields of an upload as the service read them.
struct UploadFields {
  SharedBytes wav;  // the bytes received; null once dropped to save memory
  std::size_t wavBytes = 0;
  std::optional<WavInfo> info;  // none when it is not a WAV
  std::string wavError;         // why not
  WaveformSummary waveform;
  std::optional<KeptText> dictationOptions;
  std::optional<KeptText> cleanup;
};

// Reads what the page shows of one recording (null: none): its format and
// waveform. The recording's comment is not kept: the reply shows it.
UploadFields uploadFields(SharedBytes wav, const std::optional<std::string>& dictationOptions,
                          const std::optional<std::string>& cleanup);

struct LoggedRequest {
  std::uint64_t id = 0;      // 1, 2, ... in order of arrival
  std::uint64_t change = 0;  // the change that last touched it
  std::int64_t unixMs = 0;   // when it arrived
  std::string method;
  std::string path;
  std::optional<int> status;  // none while it is being answered
  KeptText reply;             // the body sent
  std::int64_t latencyMs = 0;
  std::optional<UploadFields> upload;
};

class RequestLog {
 public:
  explicit RequestLog(std::size_t maxRequests = kKeptRequests, std::size_t maxKeptBytes = kKeptBytesLimit);

  // Adds a request, answered or not yet (no status); returns its id. The
  // oldest requests go beyond the limit. Beyond the byte budget the oldest
  // recordings go, then the oldest requests; the newest request always
  // stays, recording and all.
  std::uint64_t add(LoggedRequest request);
  // Records the answer of a request added without one; nothing when it has
  // been dropped meanwhile.
  void answer(std::uint64_t id, int status, KeptText reply, std::int64_t latencyMs);
  void countHealthProbe();
  // Marks a change made elsewhere (the settings), for the page to see.
  void touch();

  SharedBytes recording(std::uint64_t id) const;

  struct Changes {
    std::uint64_t change = 0;  // the latest change
    std::uint64_t healthProbes = 0;
    std::uint64_t oldestId = 0;           // requests older than this are gone; 0 when none is kept
    std::vector<LoggedRequest> requests;  // touched after the change asked for, newest first
  };
  Changes changesSince(std::uint64_t change) const;

 private:
  // Under the lock:
  void dropOverBudget();
  void dropOldest();

  const std::size_t maxRequests_;
  const std::size_t maxKeptBytes_;
  mutable std::mutex mu_;
  std::deque<LoggedRequest> requests_;  // oldest first
  std::uint64_t nextId_ = 1;
  std::uint64_t change_ = 0;
  std::uint64_t healthProbes_ = 0;
  std::size_t keptBytes_ = 0;  // of every request kept
};

// The page's view of the changes: {"change", "health_probes", "oldest_id",
// "requests": [...]}.
nlohmann::ordered_json changesJson(const RequestLog::Changes& changes);

}  // namespace scribelet::devservice
