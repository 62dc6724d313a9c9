#include "request_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace scribelet::devservice {
namespace {

using json = nlohmann::ordered_json;

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Waveform numbers to 3 decimals: enough for a picture, a third of the text.
double rounded(double v) { return std::round(v * 1000) / 1000; }

json uploadJson(std::uint64_t id, const UploadFields& u) {
  json out{{"bytes", u.wavBytes}, {"audio_url", u.wav ? json(fmt::format("/_/uploads/{}.wav", id)) : json(nullptr)}};
  if (u.info) {
    out["format"] = {
        {"encoding", u.info->encoding},  {"sample_rate", u.info->sampleRate}, {"channels", u.info->channels},
        {"bits", u.info->bitsPerSample}, {"seconds", u.info->seconds},
    };
  } else {
    out["format"] = nullptr;
    out["wav_error"] = u.wavError;
  }
  if (u.waveform.readable) {
    json columns = json::array();
    for (const auto& c : u.waveform.columns) columns.push_back({rounded(c.low), rounded(c.high)});
    out["waveform"] = {{"columns", std::move(columns)},
                       {"peak", rounded(u.waveform.peak)},
                       {"clipped_samples", u.waveform.clippedSamples}};
  } else {
    out["waveform"] = nullptr;
  }
  out["dictation_options"] = optionalText(u.dictationOptions);
  out["cleanup"] = optionalText(u.cleanup);
  return out;
}

json requestJson(const LoggedRequest& r) {
  json out{{"id", r.id},
           {"time_ms", r.unixMs},
           {"method", r.method},
           {"path", r.path},
           {"status", r.status ? json(*r.status) : json(nullptr)},
           {"latency_ms", r.latencyMs},
           {"reply", r.reply}};
  out["upload"] = r.upload ? uploadJson(r.id, *r.upload) : json(nullptr);
  return out;
}

}  // namespace

UploadFields uploadFields(SharedBytes wav, const std::optional<std::string>& dictationOptions,
                          const std::optional<std::string>& cleanup) {
  UploadFields u;
  u.dictationOptions = dictationOptions;
  u.cleanup = cleanup;
  if (!wav) {
    u.wavError = "no file part";
    return u;
  }
  u.wavBytes = wav->size();
  Expected<WavInfo> parsed = parseWav(*wav);
  if (parsed) {
    u.waveform = summarizeWaveform(*wav, *parsed, waveformColumns);
    u.info = std::move(*parsed);
  } else {
    u.wavError = std::move(parsed.error().message);
  }
  u.wav = std::move(wav);
  return u;
}

RequestLog::RequestLog(std::size_t maxRequests, std::size_t maxAudioBytes)
    : maxRequests_(std::max<std::size_t>(maxRequests, 1)), maxAudioBytes_(maxAudioBytes) {}

std::uint64_t RequestLog::add(LoggedRequest request) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    request.id = id;
    request.change = ++change_;
    if (request.upload && request.upload->wav) audioBytes_ += request.upload->wav->size();
    requests_.push_back(std::move(request));
    while (requests_.size() > maxRequests_) {
      const auto& gone = requests_.front();
      if (gone.upload && gone.upload->wav) audioBytes_ -= gone.upload->wav->size();
      requests_.pop_front();
    }
    dropOverBudget();
  }
  changed_.notify_all();
  return id;
}

void RequestLog::dropOverBudget() {
  for (std::size_t i = 0; audioBytes_ > maxAudioBytes_ && i + 1 < requests_.size(); ++i) {
    auto& r = requests_[i];
    if (!r.upload || !r.upload->wav) continue;
    audioBytes_ -= r.upload->wav->size();
    r.upload->wav.reset();
    r.change = change_;
  }
}

void RequestLog::answer(std::uint64_t id, int status, std::string reply, std::int64_t latencyMs) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(requests_.begin(), requests_.end(), [id](const auto& r) { return r.id == id; });
    if (it == requests_.end()) return;
    it->status = status;
    it->reply = std::move(reply);
    it->latencyMs = latencyMs;
    it->change = ++change_;
  }
  changed_.notify_all();
}

void RequestLog::countHealthProbe() {
  {
    std::lock_guard lock(mu_);
    ++healthProbes_;
    ++change_;
  }
  changed_.notify_all();
}

void RequestLog::touch() {
  {
    std::lock_guard lock(mu_);
    ++change_;
  }
  changed_.notify_all();
}

SharedBytes RequestLog::recording(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : requests_) {
    if (r.id == id && r.upload) return r.upload->wav;
  }
  return nullptr;
}

RequestLog::Changes RequestLog::changesSince(std::uint64_t change) const {
  std::lock_guard lock(mu_);
  Changes out;
  out.change = change_;
  out.healthProbes = healthProbes_;
  out.oldestId = requests_.empty() ? 0 : requests_.front().id;
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->change > change) out.requests.push_back(*it);
  }
  return out;
}

bool RequestLog::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return released_ || change_ > seen; });
  return !released_;
}

void RequestLog::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

json changesJson(const RequestLog::Changes& changes) {
  json requests = json::array();
  for (const auto& r : changes.requests) requests.push_back(requestJson(r));
  return {{"change", changes.change},
          {"health_probes", changes.healthProbes},
          {"oldest_id", changes.oldestId},
          {"requests", std::move(requests)}};
}

}  // namespace scribelet::devservice
