#include "service.h"

#include <httplib.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "body_reading.h"
#include "cleanup.h"
#include "log_text.h"
#include "own_origin.h"
#include "page.h"
#include "worker_pool.h"

namespace scribelet::devservice {
namespace {

using json = nlohmann::ordered_json;  // keys in the order a person expects them

// Client texts may hold bytes that are not UTF-8 (a comment in Latin-1, a
// mangled path): replace them rather than fail the reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply failure(int status, const std::string& error, const std::string& stage) {
  json body{{"error", error}};
  if (!stage.empty()) body["stage"] = stage;
  return {status, dump(body)};
}

std::string reasonText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "a request body needs a Content-Length";
    case 414: return "request target too long";
    case 500: return "internal error";
    default: return fmt::format("HTTP {}", status);
  }
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMib = std::size_t{1} << 20;
  if (bytes % kMib == 0) return fmt::format("{} MiB", bytes / kMib);
  return fmt::format("{} bytes", bytes);
}

// Whether httplib hands this request's body to a content reader: a method it
// reads one for, with a body announced.
bool hasBodyToRead(const httplib::Request& req) {
  const bool method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
  const bool announced = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
                         req.has_header("Transfer-Encoding");
  return method && announced;
}

// Failures at /dictate name their stage, whatever answers them.
std::string stageFor(const httplib::Request& req) { return req.path == "/dictate" ? "upload" : ""; }

std::string noEndpoint(const httplib::Request& req) {
  return fmt::format("no such endpoint: {} {}", req.method, req.path);
}

void send(httplib::Response& res, Reply r) {
  res.status = r.status;
  res.body = std::move(r.body);  // a reply can be as large as the comment it carries: no copy
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

}  // namespace

std::string describeAudio(const WavInfo& info) {
  const std::string layout = info.channels == 1   ? "mono"
                             : info.channels == 2 ? "stereo"
                                                  : fmt::format("{}-channel", info.channels);
  return fmt::format("({:.1f} s of {:g} kHz {} audio)", info.seconds, info.sampleRate / 1000.0, layout);
}

std::string outputType(std::string_view dictationOptions) {
  const json options = json::parse(dictationOptions, nullptr, /*allow_exceptions=*/false);
  if (options.is_object()) {
    auto it = options.find("output_type");
    if (it != options.end() && it->is_string()) return it->get<std::string>();
  }
  return "prose";
}

Reply answerDictation(const ReceivedForm& form, const Transcripts& transcripts) {
  if (!form.file) return failure(400, "the form has no \"file\" part", "upload");
  const Expected<WavInfo> wav = parseWav(*form.file);
  if (!wav) return failure(422, fmt::format("not a WAV recording: {}", wav.error().message), "decode");

  std::string raw = wav->comment;
  if (transcripts.forced) {
    raw = *transcripts.forced;
  } else if (raw.empty()) {
    raw = transcripts.standIn ? *transcripts.standIn : describeAudio(*wav);
  }
  CleanupResult cleaned{raw, {}};
  if (form.cleanup != "false") cleaned = cleanUp(raw);
  const json body{
      {"raw_text", raw},
      {"cleaned_text", cleaned.text},
      {"type", outputType(form.dictationOptions.value_or(""))},
      {"applied", cleaned.applied},
  };
  return {200, dump(body)};
}

Injection injectionFor(std::uint64_t n, const Faults& faults) {
  if (faults.hangEvery > 0 && n % static_cast<std::uint64_t>(faults.hangEvery) == 0) return Injection::hang;
  if (faults.failEvery > 0 && n % static_cast<std::uint64_t>(faults.failEvery) == 0) return Injection::fail;
  return Injection::none;
}

void logToStderr(const std::string& line) {
  const std::string out = fmt::format("devservice: {}\n", line);
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of workers do not mix
}

DictationService::DictationService(ServiceOptions options, LogSink log)
    : maxBodyBytes_(options.maxBodyBytes),
      serviceHost_(std::move(options.host)),
      // Paths, settings and headers come from clients: none may drive the
      // terminal that shows the log, or forge a line of it.
      log_([sink = std::move(log)](const std::string& line) { sink(escapeControls(line)); }),
      faults_(std::move(options.faults)) {}

std::uint64_t DictationService::dictations() const {
  std::lock_guard lock(mu_);
  return dictations_;
}

Faults DictationService::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

Expected<SettingsChange> DictationService::changeSettings(const nlohmann::json& change) {
  std::unique_lock lock(mu_);
  Expected<SettingsChange> done = applySettings(faults_, change);
  if (!done) return done;
  faults_ = done->faults;
  if (done->countsRestart) countedSinceChange_ = 0;
  lock.unlock();
  log_(fmt::format("settings: faults {}; transcript {}", describeFaults(done->faults),
                   describeTranscript(done->faults)));
  requests_.touch();
  return done;
}

void DictationService::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  releasedCv_.notify_all();
}

DictationService::WaitEnd DictationService::wait(std::optional<std::chrono::milliseconds> forHowLong,
                                                 ClientWatch& client) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    auto slice = kClientCheckInterval;
    if (forHowLong) {
      const auto left = *forHowLong - (std::chrono::steady_clock::now() - start);
      if (left <= left.zero()) return WaitEnd::elapsed;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (releasedCv_.wait_for(lock, slice, [&] { return released_; })) return WaitEnd::released;
    lock.unlock();
    const bool gone = client.clientLeft();
    lock.lock();
    if (gone) return WaitEnd::clientLeft;
  }
}

Reply DictationService::dictate(const ReceivedForm& form, ClientWatch& client) {
  // Not sent: the client is gone. The page lists it, with nginx's status
  // for a client that closed its request.
  const Reply clientLeft = failure(499, "the client left before the answer", "");
  std::uint64_t n;
  std::uint64_t counted;
  Faults faults;
  {
    std::lock_guard lock(mu_);
    n = ++dictations_;
    counted = ++countedSinceChange_;
    faults = faults_;
  }
  if (faults.latency.count() > 0 && wait(faults.latency, client) == WaitEnd::clientLeft) return clientLeft;
  switch (injectionFor(counted, faults)) {
    case Injection::hang:
      if (wait(std::nullopt, client) == WaitEnd::clientLeft) return clientLeft;
      return failure(503, "the service is shutting down", "");
    case Injection::fail: {
      const std::string error =
          faults.failMessage.empty() ? fmt::format("failure injected on dictation {}", n) : faults.failMessage;
      return failure(faults.failStatus, error, faults.failStage);
    }
    case Injection::none: break;
  }

  Transcripts transcripts;
  bool tookNext = false;
  {
    // A transcript for the next upload is used once: by the first that gets
    // a transcript at all.
    std::lock_guard lock(mu_);
    if (faults_.transcript && faults_.transcriptFor == TranscriptUse::next) {
      transcripts.forced = faults_.transcript;
      tookNext = true;
    } else if (faults_.transcript) {
      transcripts.standIn = faults_.transcript;
    }
  }
  Reply r = answerDictation(form, transcripts);
  if (tookNext && r.status == 200) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      if (faults_.transcript == transcripts.forced && faults_.transcriptFor == TranscriptUse::next) {
        faults_.transcript.reset();
        dropped = true;
      }
    }
    if (dropped) requests_.touch();
  }
  return r;
}

nlohmann::ordered_json DictationService::stateJson(std::uint64_t sinceChange) const {
  nlohmann::ordered_json out = changesJson(requests_.changesSince(sinceChange));
  const Faults f = faults();
  out["dictations"] = dictations();
  out["settings"] = settingsJson(f);
  out["in_effect"] = {{"faults", describeFaults(f)}, {"transcript", describeTranscript(f)}};
  return out;
}

std::optional<std::string> DictationService::refusal(const httplib::Request& req) const {
  Addressing a;
  if (req.has_header("Host")) a.host = req.get_header_value("Host");
  if (req.has_header("Origin")) a.origin = req.get_header_value("Origin");
  a.localAddress = req.local_addr;
  a.localPort = req.local_port;
  a.serviceHost = serviceHost_;
  return refusalOf(a);
}

std::optional<Reply> DictationService::answerBeforeRouting(const httplib::Request& req) const {
  // Refused at once, unless there is a body to read first (ownRequestsOnly).
  if (const auto why = refusal(req); why && !hasBodyToRead(req)) return failure(403, *why, stageFor(req));
  // With neither a length nor chunks there is no body, but httplib would
  // wait for one until the client gives up.
  const bool carriesBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (carriesBody && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    return failure(411, reasonText(411), stageFor(req));
  }
  return std::nullopt;
}

void DictationService::answerRecorded(const httplib::Request& req, httplib::Response& res,
                                      const std::function<void(RequestRecord&)>& answer) {
  RequestRecord record(req.method, req.path, requests_, log_);
  try {
    answer(record);
  } catch (...) {
    // httplib catches it and answers 500, as recorded here; the error
    // handler finds the body given here and leaves it.
    res.status = 500;
    if (res.body.empty()) send(res, failure(500, reasonText(500), stageFor(req)));
    record.finish(res.status, res.body);
    throw;
  }
  record.finish(res.status, res.body);
}

DictationService::ContentHandler DictationService::recorded(RecordedContentHandler handle) {
  return [this, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    answerRecorded(req, res, [&](RequestRecord& record) { handle(req, res, reader, record); });
  };
}

void DictationService::onGet(httplib::Server& server, const std::string& pattern, RecordedHandler handle) {
  server.Get(pattern, [this, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res) {
    answerRecorded(req, res, [&](RequestRecord& record) { handle(req, res, record); });
  });
}

void DictationService::onPut(httplib::Server& server, const std::string& pattern, RecordedContentHandler handle) {
  server.Put(pattern, recorded(std::move(handle)));
}

void DictationService::onPost(httplib::Server& server, const std::string& pattern, RecordedContentHandler handle) {
  server.Post(pattern, recorded(std::move(handle)));
}

// A refused request that has a body is refused here, once the body is read
// to its end and dropped: a byte left unread would be taken for the start of
// the connection's next request, and a page could put one of its own there.
DictationService::RecordedContentHandler DictationService::ownRequestsOnly(RecordedContentHandler handle) {
  return [this, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader, RequestRecord& record) {
    if (const auto why = refusal(req)) {
      discardBody(req, reader);
      send(res, failure(403, *why, stageFor(req)));
      return;
    }
    handle(req, res, reader, record);
  };
}

void DictationService::installPage(httplib::Server& server) {
  onGet(server, "/", [](const httplib::Request&, httplib::Response& res, RequestRecord&) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(pageHtml()), "text/html; charset=utf-8");
  });

  onGet(server, "/_/settings", [this](const httplib::Request&, httplib::Response& res, RequestRecord&) {
    send(res, {200, dump(settingsJson(faults()))});
  });
  onPut(server, "/_/settings",
        ownRequestsOnly([this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader, RequestRecord&) {
          const Expected<std::string, BodyFailure> body = receiveText(req, reader, kSettingsMaxBytes);
          if (!body && body.error() == BodyFailure::tooLarge) {
            send(res,
                 failure(413, fmt::format("the settings are larger than the limit of {}", sizeText(kSettingsMaxBytes)),
                         ""));
            return;
          }
          const nlohmann::json change = nlohmann::json::parse(body ? *body : "", nullptr, /*allow_exceptions=*/false);
          if (change.is_discarded()) {
            send(res, failure(400, "the settings are not JSON", ""));
            return;
          }
          const Expected<SettingsChange> done = changeSettings(change);
          if (!done) {
            send(res, failure(400, done.error().message, ""));
            return;
          }
          send(res, {200, dump(settingsJson(done->faults))});
        }));

  // Everything the page shows that changed after ?since=N (all without it).
  // The page asks four times a second: a short request rather than a connection
  // held open, of which a browser allows only six to one host.
  onGet(server, "/_/state", [this](const httplib::Request& req, httplib::Response& res, RequestRecord&) {
    std::uint64_t since = 0;
    if (req.has_param("since")) since = std::strtoull(req.get_param_value("since").c_str(), nullptr, 10);
    res.set_header("Cache-Control", "no-store");
    send(res, {200, dump(stateJson(since))});
  });

  onGet(server, R"(/_/uploads/(\d{1,19})\.wav)",
        [this](const httplib::Request& req, httplib::Response& res, RequestRecord&) {
          const auto wav = requests_.recording(std::strtoull(req.matches[1].str().c_str(), nullptr, 10));
          if (!wav) {
            send(res, failure(404, fmt::format("no such recording kept: {}", req.path), ""));
            return;
          }
          res.set_header("Cache-Control", "no-store");
          // Sent from the kept bytes, without a copy of them.
          res.set_content_provider(wav->size(), "audio/wav",
                                   [wav](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(wav->data() + offset, std::min<std::size_t>(length, 1 << 20));
                                   });
        });
}

void DictationService::install(httplib::Server& server) {
  // A thread for each connection, so that held ones leave room for the
  // others. httplib asks for its workers once it has bound the socket, and
  // has listened on it with a queue of 5 connections: a burst beyond that
  // waits a second for each refused connection to be tried again. Listening
  // again widens the queue.
  server.new_task_queue = [this] {
    if (listener_ >= 0) ::listen(listener_, SOMAXCONN);
    return new WorkerPool;
  };
  // A reply's head and body go out in two writes: with Nagle's algorithm on,
  // the body would wait for the client's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, with which a second service on a port
  // in use starts without a word and shares the connections.
  server.set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener_ = sock;  // the socket httplib goes on to bind and listen on
  });

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> answer = answerBeforeRouting(req);
    if (!answer) return httplib::Server::HandlerResponse::Unhandled;
    answerRecorded(req, res, [&](RequestRecord&) { send(res, std::move(*answer)); });
    return httplib::Server::HandlerResponse::Handled;
  });

  onGet(server, "/health", [](const httplib::Request&, httplib::Response& res, RequestRecord&) {
    send(res, {200, dump(json{{"status", "ok"}})});
  });

  // The form is read part by part as it arrives: the recording is received
  // once, into the string that the reply and the page's list share.
  onPost(server, "/dictate",
         ownRequestsOnly([this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader, RequestRecord& record) {
           const Expected<ReceivedForm, BodyFailure> form = receiveForm(req, reader, maxBodyBytes_);
           if (!form) {
             send(res, form.error() == BodyFailure::tooLarge
                           ? failure(413, fmt::format("upload larger than the limit of {}", sizeText(maxBodyBytes_)),
                                     "upload")
                           : failure(400, "the form cannot be read as multipart/form-data", "upload"));
             return;
           }
           // Listed at once, so that a delayed or held upload shows while it waits.
           record.listUpload(uploadFields(form->file, form->dictationOptions, form->cleanup));
           ClientWatch client(req.local_port, req.remote_addr, req.remote_port);
           send(res, dictate(*form, client));
         }));

  installPage(server);

  // Every other body goes through a content reader too, so that each is read
  // to its end (and none whole into memory) before the 404.
  const ContentHandler noSuchEndpoint = recorded(ownRequestsOnly(
      [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader, RequestRecord&) {
        discardBody(req, reader);
        send(res, failure(404, noEndpoint(req), stageFor(req)));
      }));
  server.Post(".*", noSuchEndpoint);
  server.Put(".*", noSuchEndpoint);
  server.Patch(".*", noSuchEndpoint);
  server.Delete(".*", noSuchEndpoint);

  // Errors that httplib answers itself (no route, a request it cannot read
  // or refuses before any handler of the service sees it) get a JSON body
  // too, and their record here; uploads name their stage. The service's own
  // handlers give every failure a body, and have recorded their requests. The
  // limits of bodies are the routes' own (receiveForm, receiveText).
  const httplib::Server::HandlerWithResponse errorBody = [this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
    answerRecorded(req, res, [&](RequestRecord&) {
      const std::string error = res.status == 404 ? noEndpoint(req) : reasonText(res.status);
      send(res, failure(res.status, error, stageFor(req)));
    });
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(errorBody);
}

}  // namespace scribelet::devservice
