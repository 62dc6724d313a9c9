// The stand-in dictation service: the HTTP endpoints that scribelet talks to
// (GET /health, POST /dictate), answered from the uploaded WAV itself, with
// switches that make it slow, fail or hang on purpose; and a page at / that
// shows the requests as they arrive and changes the switches. It recognises
// no speech.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client_watch.h"
#include "faults.h"
#include "request_log.h"
#include "request_record.h"
#include "wav_info.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace scribelet::devservice {

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{512} << 20;
// The largest body of PUT /_/settings: room for a long transcript.
inline constexpr std::size_t kSettingsMaxBytes = std::size_t{1} << 20;
// How often a held dictation looks whether its client is still there.
inline constexpr std::chrono::milliseconds kClientCheckInterval{250};

struct ServiceOptions {
  Faults faults;                                    // the starting values; changed live through the settings
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;  // larger uploads get 413
  std::string host = "127.0.0.1";                   // the name it listens on (--host), a Host it answers to
};

// The fields of one upload, as the form carried them.
struct ReceivedForm {
  SharedBytes file;                             // the content of the "file" part; null without one
  std::optional<std::string> dictationOptions;  // "dictation_options", when the form has it
  std::optional<std::string> cleanup;           // "cleanup", when the form has it
};

struct Reply {
  int status = 200;
  std::string body;  // JSON text
};

// Texts that stand in for what the recording says.
struct Transcripts {
  std::optional<std::string> forced;   // the transcript, whatever the recording carries
  std::optional<std::string> standIn;  // the transcript of a recording without a comment
};

// The answer to one upload, failure switches aside: 400 without a "file"
// part, 422 when it is not a WAV, else 200 with the transcript. The
// transcript is the forced one, else the recording's ICMT comment, else the
// stand-in, else a description of the audio.
Reply answerDictation(const ReceivedForm& form, const Transcripts& transcripts = {});

// Stands in for a transcript when a recording has no comment, such as
// "(2.4 s of 16 kHz mono audio)".
std::string describeAudio(const WavInfo& info);

// The reply's "type": "output_type" of the dictation options when they are a
// JSON object with that string in it, else "prose".
std::string outputType(std::string_view dictationOptions);

enum class Injection { none, fail, hang };

// What the failure switches do to the nth dictation, counting from 1. When
// both switches pick the same dictation it hangs.
Injection injectionFor(std::uint64_t n, const Faults& faults);

// One line per answered request on stderr: method, path, status and time.
// The service escapes the control characters of every line it logs.
void logToStderr(const std::string& line);

// The routes, limits and request log of the service on one httplib server.
// It must outlive the server's listening; call release() before stopping the
// server so that held requests end. It answers only requests addressed to
// it by its own name and sent by no page or its own (refusalOf); others get
// 403. Whichever of its handlers answers a request keeps the request's
// record (RequestRecord) and hands it to the log when it is done.
class DictationService {
 public:
  explicit DictationService(ServiceOptions options, LogSink log = logToStderr);
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  void install(httplib::Server& server);

  // Ends every wait: delayed dictations are answered now, hanging ones get
  // 503. Later dictations no longer wait. A dictation whose client leaves
  // while it waits ends within kClientCheckInterval, listed with 499.
  void release();

  std::uint64_t dictations() const;  // POST /dictate requests so far

  Faults faults() const;
  // Changes the settings as PUT /_/settings does. Setting fail_every or
  // hang_every counts dictations afresh from the next one.
  Expected<SettingsChange> changeSettings(const nlohmann::json& change);

  const RequestLog& requests() const { return requests_; }

 private:
  Reply dictate(const ReceivedForm& form, ClientWatch& client);
  enum class WaitEnd { elapsed, released, clientLeft };
  WaitEnd wait(std::optional<std::chrono::milliseconds> forHowLong, ClientWatch& client);  // none: until released
  nlohmann::ordered_json stateJson(std::uint64_t sinceChange) const;
  void installPage(httplib::Server& server);                              // the page and its endpoints
  std::optional<std::string> refusal(const httplib::Request& req) const;  // why it is not the service's own
  // The answer to a request that no route gets: 403 for one refused, 411 for
  // a body of no length; none for the others.
  std::optional<Reply> answerBeforeRouting(const httplib::Request& req) const;

  // httplib's handler of a body read as it arrives, and the service's
  // handlers, which are given the record of the request they answer.
  using ContentHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
  using RecordedHandler = std::function<void(const httplib::Request&, httplib::Response&, RequestRecord&)>;
  using RecordedContentHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&, RequestRecord&)>;
  // Runs answer with a record of its own, and finishes the record with the
  // answer that answer leaves in res, also when it throws.
  void answerRecorded(const httplib::Request& req, httplib::Response& res,
                      const std::function<void(RequestRecord&)>& answer);
  ContentHandler recorded(RecordedContentHandler handle);  // handle run through answerRecorded
  // httplib's Get, Put and Post, the handler run through answerRecorded.
  void onGet(httplib::Server& server, const std::string& pattern, RecordedHandler handle);
  void onPut(httplib::Server& server, const std::string& pattern, RecordedContentHandler handle);
  void onPost(httplib::Server& server, const std::string& pattern, RecordedContentHandler handle);
  RecordedContentHandler ownRequestsOnly(RecordedContentHandler handle);

  const std::size_t maxBodyBytes_;
  const std::string serviceHost_;
  int listener_ = -1;  // the listening socket, once httplib has made it
  LogSink log_;
  RequestLog requests_;
  mutable std::mutex mu_;
  std::condition_variable releasedCv_;
  bool released_ = false;
  Faults faults_;
  std::uint64_t dictations_ = 0;
  std::uint64_t countedSinceChange_ = 0;  // the n of every Nth
};

}  // namespace scribelet::devservice
