#include "service.h"

#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cleanup.h"

namespace scribelet::devservice {
namespace {

using json = nlohmann::ordered_json;  // keys in the order a person expects them

// Client texts may hold bytes that are not UTF-8 (a comment in Latin-1, a
// mangled path): replace them rather than fail the reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

reply failure(int status, const std::string& error, const std::string& stage) {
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
    case 413: return "upload too large";
    case 414: return "request target too long";
    case 500: return "internal error";
    default: return "HTTP " + std::to_string(status);
  }
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The start of the request that this worker thread is handling, for the
// request log. httplib gives the logger no time of its own.
thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

DictateForm formOf(const httplib::Request& req) {
  DictateForm form;
  if (req.has_file("file")) form.file = req.get_file_value("file").content;
  if (req.has_file("dictation_options")) form.dictationOptions = req.get_file_value("dictation_options").content;
  if (req.has_file("cleanup")) form.cleanup = req.get_file_value("cleanup").content;
  return form;
}

std::size_t formBytes(const httplib::Request& req) {
  std::size_t n = req.body.size();
  for (const auto& [name, part] : req.files) n += part.content.size();
  return n;
}

void send(httplib::Response& res, const reply& r) {
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

}  // namespace

std::string describeAudio(const WavInfo& info) {
  std::string layout = info.channels == 1   ? "mono"
                       : info.channels == 2 ? "stereo"
                                            : std::to_string(info.channels) + "-channel";
  char text[128];
  std::snprintf(text, sizeof text, "(%.1f s of %g kHz %s audio)", info.seconds, info.sampleRate / 1000.0,
                layout.c_str());
  return text;
}

std::string outputType(std::string_view dictationOptions) {
  const json options = json::parse(dictationOptions, nullptr, /*allow_exceptions=*/false);
  if (options.is_object()) {
    auto it = options.find("output_type");
    if (it != options.end() && it->is_string()) return it->get<std::string>();
  }
  return "prose";
}

reply answerDictation(const DictateForm& form) {
  if (!form.file) return failure(400, "the form has no \"file\" part", "upload");
  const WavParse wav = parseWav(*form.file);
  if (!wav.info) return failure(422, "not a WAV recording: " + wav.error, "decode");

  const std::string raw = wav.info->comment.empty() ? describeAudio(*wav.info) : wav.info->comment;
  CleanupResult cleaned{raw, {}};
  if (form.cleanup != "false") cleaned = cleanUp(raw);
  const json body{
      {"raw_text", raw},
      {"cleaned_text", cleaned.text},
      {"type", outputType(form.dictationOptions)},
      {"applied", cleaned.applied},
  };
  return {200, dump(body)};
}

Injection injectionFor(std::uint64_t n, const ServiceOptions& options) {
  if (options.hangEvery > 0 && n % static_cast<std::uint64_t>(options.hangEvery) == 0) return Injection::hang;
  if (options.failEvery > 0 && n % static_cast<std::uint64_t>(options.failEvery) == 0) return Injection::fail;
  return Injection::none;
}

void logToStderr(const std::string& line) {
  const std::string out = "devservice: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of workers do not mix
}

DictationService::DictationService(ServiceOptions options, LogSink log)
    : options_(std::move(options)), log_(std::move(log)) {}

std::uint64_t DictationService::dictations() const {
  std::lock_guard lock(mu_);
  return dictations_;
}

void DictationService::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  releasedCv_.notify_all();
}

bool DictationService::wait(std::optional<std::chrono::milliseconds> forHowLong) {
  std::unique_lock lock(mu_);
  if (forHowLong) return !releasedCv_.wait_for(lock, *forHowLong, [&] { return released_; });
  releasedCv_.wait(lock, [&] { return released_; });
  return false;
}

reply DictationService::dictate(const DictateForm& form) {
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++dictations_;
  }
  if (options_.latency.count() > 0) wait(options_.latency);
  switch (injectionFor(n, options_)) {
    case Injection::hang:
      wait(std::nullopt);
      return failure(503, "the service is shutting down", "");
    case Injection::fail:
      return failure(options_.failStatus, "failure injected on dictation " + std::to_string(n), options_.failStage);
    case Injection::none:
      break;
  }
  return answerDictation(form);
}

void DictationService::install(httplib::Server& server) {
  server.set_payload_max_length(options_.maxBodyBytes);
  // Hanging dictations each hold a worker; leave room for the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A reply's head and body go out in two writes: with Nagle's algorithm on,
  // the body would wait for the client's delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, with which a second service on a port
  // in use starts without a word and shares the connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    // With neither a length nor chunks there is no body, but httplib would
    // wait for one until the client gives up.
    const bool carriesBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (carriesBody && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      res.status = 411;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    send(res, {200, dump(json{{"status", "ok"}})});
  });

  server.Post("/dictate", [this](const httplib::Request& req, httplib::Response& res) {
    // httplib holds only bodies with a Content-Length to the limit; a chunked
    // one is refused here, after the fact.
    if (formBytes(req) > options_.maxBodyBytes) {
      send(res, failure(413, "upload larger than the limit of " + sizeText(options_.maxBodyBytes), "upload"));
      return;
    }
    send(res, dictate(formOf(req)));
  });

  // Errors that httplib answers itself (no route, a body over the limit, a
  // form it cannot parse) get a JSON body too; uploads name their stage.
  const httplib::Server::HandlerWithResponse errorBody = [limit = options_.maxBodyBytes](const httplib::Request& req,
                                                                                      httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
    std::string error = reasonText(res.status);
    if (res.status == 404) error = "no such endpoint: " + req.method + " " + req.path;
    if (res.status == 413) error = "upload larger than the limit of " + sizeText(limit);
    send(res, failure(res.status, error, req.path == "/dictate" ? "upload" : ""));
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(errorBody);

  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    long long ms = 0;
    if (requestStart) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *requestStart)
               .count();
      requestStart.reset();
    }
    log_(req.method + " " + req.path + " " + std::to_string(res.status) + " " + std::to_string(ms) + "ms");
  });
}

}  // namespace scribelet::devservice
