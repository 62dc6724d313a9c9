/*
 * Keeps a bounded history of requests in memory and turns it into JSON for a page that polls.
 * uploadFields() digests an upload before it enters the log, add() gives the entry an id, and
 * answer() fills in that same entry later. Both stamp the entry with the advancing change_, so a
 * poller that hands its last number to changesSince() gets what moved since. changesJson() works
 * on the copies returned there and needs no lock.
 */
#include "request_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace scribelet::devservice {
namespace {

using json = nlohmann::ordered_json;

// A kept text under its key; when it was cut, the size of the whole under
// key + "_bytes".
void putText(json& out, const std::string& key, const std::optional<KeptText>& text) {
  out[key] = text ? json(text->start) : json(nullptr);
  if (text && text->bytes > text->start.size()) out[key + "_bytes"] = text->bytes;
}

// What a request holds in memory, near enough: its texts and recording.
std::size_t keptBytesOf(const LoggedRequest& r) {
  // dropOldest() and answer() recompute this sum to take a request off keptBytes_, so an entry
  // edited in place needs its count corrected too: the counter is unsigned and would wrap.
  std::size_t n = sizeof r + r.method.size() + r.path.size() + r.reply.start.size();
  if (const auto& u = r.upload) {
    if (u->wav) n += u->wav->size();
    n += u->wavError.size() + u->waveform.columns.size() * sizeof(WaveColumn);
    if (u->dictationOptions) n += u->dictationOptions->start.size();
    if (u->cleanup) n += u->cleanup->start.size();
  }
  return n;
}

// Waveform numbers to 3 decimals: enough for a picture, a third of the text.
double rounded(double v) { return std::round(v * 1000) / 1000; }

json uploadJson(std::uint64_t id, const UploadFields& u) {
  // The size comes from wavBytes, so it is still reported once dropOverBudget() has let the
  // recording go and audio_url is null.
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
  putText(out, "dictation_options", u.dictationOptions);
  putText(out, "cleanup", u.cleanup);
  return out;
}

json requestJson(const LoggedRequest& r) {
  json out{{"id", r.id},
           {"time_ms", r.unixMs},
           {"method", r.method},
           {"path", r.path},
           {"status", r.status ? json(*r.status) : json(nullptr)},
           {"latency_ms", r.latencyMs}};
  putText(out, "reply", r.reply);
  out["upload"] = r.upload ? uploadJson(r.id, *r.upload) : json(nullptr);
  return out;
}

}  // namespace

KeptText keptText(std::string_view text) {
  // With the limit of 65536 and a two-byte character at 65535, text[65536] is a continuation byte
  // and the cut moves back to 65535. Three steps are enough, as a UTF-8 sequence has at most four
  // bytes. A text within the limit is not indexed at all.
  std::size_t cut = std::min(text.size(), kKeptTextBytes);
  // Back to the start of a UTF-8 sequence, so that no character is halved.
  for (int i = 0; i < 3 && cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++i) {
    --cut;
  }
  return {std::string(text.substr(0, cut)), text.size()};
}

UploadFields uploadFields(SharedBytes wav, const std::optional<std::string>& dictationOptions,
                          const std::optional<std::string>& cleanup) {
  UploadFields u;
  if (dictationOptions) u.dictationOptions = keptText(*dictationOptions);
  if (cleanup) u.cleanup = keptText(*cleanup);
  if (!wav) {
    u.wavError = "no file part";
    return u;
  }
  u.wavBytes = wav->size();
  Expected<WavInfo> parsed = parseWav(*wav);
  if (parsed) {
    u.waveform = summarizeWaveform(*wav, *parsed, kWaveformColumns);
    u.info = std::move(*parsed);
    std::string().swap(u.info->comment);  // freed, not just emptied
  } else {
    u.wavError = std::move(parsed.error().message);
  }
  u.wav = std::move(wav);
  return u;
}

// At least one request is kept: with a limit of 0, add() would drop the entry it had just pushed.
RequestLog::RequestLog(std::size_t maxRequests, std::size_t maxKeptBytes)
    : maxRequests_(std::max<std::size_t>(maxRequests, 1)), maxKeptBytes_(maxKeptBytes) {}

std::uint64_t RequestLog::add(LoggedRequest request) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  request.id = id;
  request.change = ++change_;
  keptBytes_ += keptBytesOf(request);
  requests_.push_back(std::move(request));
  while (requests_.size() > maxRequests_) dropOldest();
  dropOverBudget();
  return id;
}

// The caller has already updated keptBytes_ and advanced change_. The first pass goes from the
// oldest entry and stops short of the newest, taking recordings; each entry it strips gets the
// current change_, so the next poll learns that the audio is gone. If the rest is still too large,
// whole requests go, down to one.
void RequestLog::dropOverBudget() {
  for (std::size_t i = 0; keptBytes_ > maxKeptBytes_ && i + 1 < requests_.size(); ++i) {
    auto& r = requests_[i];
    if (!r.upload || !r.upload->wav) continue;
    keptBytes_ -= r.upload->wav->size();
    r.upload->wav.reset();
    r.change = change_;
  }
  while (keptBytes_ > maxKeptBytes_ && requests_.size() > 1) dropOldest();
}

void RequestLog::dropOldest() {
  keptBytes_ -= keptBytesOf(requests_.front());
  requests_.pop_front();
}

// The size comes off before the edit and goes back on after it, because the reply changes what
// keptBytesOf() returns. The closing dropOverBudget() may remove the very entry just answered if a
// newer one exists, so the iterator must not be used after it.
void RequestLog::answer(std::uint64_t id, int status, KeptText reply, std::int64_t latencyMs) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(requests_.begin(), requests_.end(), [id](const auto& r) { return r.id == id; });
  if (it == requests_.end()) return;
  keptBytes_ -= keptBytesOf(*it);
  it->status = status;
  it->reply = std::move(reply);
  it->latencyMs = latencyMs;
  it->change = ++change_;
  keptBytes_ += keptBytesOf(*it);
  dropOverBudget();
}

void RequestLog::countHealthProbe() {
  std::lock_guard lock(mu_);
  ++healthProbes_;
  ++change_;
}

void RequestLog::touch() {
  std::lock_guard lock(mu_);
  ++change_;
}

// The caller shares ownership, so a recording that is being sent outlives its removal from the
// log.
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
  // Looks at every entry rather than stopping at the first old one, since answers come out of
  // order: after adds 1 and 2, answering request 1 stamps it 3, above the newer request's 2.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->change > change) out.requests.push_back(*it);
  }
  return out;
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
