#include "faults.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>
#include <string_view>
#include <vector>

namespace scribelet::devservice {
namespace {

using json = nlohmann::json;

std::string ordinal(int n) {
  if (n == 1) return "every";
  const int lastTwo = n % 100;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("every {}{}", n, suffix);
}

std::string jsonQuoted(std::string_view text) {
  // JSON quoting shows control characters and quotes unambiguously.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct IntSetting {
  const char* key;
  long min;
  long max;
};

// Reads an integer setting of change into out; "" or an error text.
std::string readInt(const json& change, const IntSetting& s, long& out, bool& present) {
  auto it = change.find(s.key);
  present = it != change.end();
  if (!present) return "";
  if (!it->is_number_integer()) return fmt::format("{} must be a whole number", s.key);
  const long long v = it->get<long long>();
  if (v < s.min || v > s.max) {
    return fmt::format("{} must be from {} to {}", s.key, s.min, s.max);
  }
  out = static_cast<long>(v);
  return "";
}

}  // namespace

nlohmann::ordered_json settingsJson(const Faults& f) {
  return {
      {"transcript", f.transcript ? json(*f.transcript) : json(nullptr)},
      {"transcript_for", f.transcriptFor == TranscriptUse::next ? "next" : "all"},
      {"latency_ms", f.latency.count()},
      {"fail_every", f.failEvery},
      {"fail_status", f.failStatus},
      {"fail_stage", f.failStage},
      {"fail_message", f.failMessage},
      {"hang_every", f.hangEvery},
  };
}

SettingsChange applySettings(const Faults& current, const json& change) {
  SettingsChange out;
  if (!change.is_object()) {
    out.error = "the settings must be a JSON object";
    return out;
  }
  static constexpr std::string_view known[] = {"transcript",  "transcript_for", "latency_ms",   "fail_every",
                                               "fail_status", "fail_stage",     "fail_message", "hang_every"};
  for (const auto& [key, value] : change.items()) {
    bool isKnown = false;
    for (auto k : known) isKnown = isKnown || key == k;
    if (!isKnown) {
      out.error = fmt::format("unknown setting {}", jsonQuoted(key));
      return out;
    }
  }

  Faults f = current;
  long n = 0;
  bool present = false;
  auto integer = [&](const IntSetting& s, auto apply) -> bool {
    out.error = readInt(change, s, n, present);
    if (!out.error.empty()) return false;
    if (present) apply(n);
    return true;
  };
  auto text = [&](const char* key, std::string& field) -> bool {
    auto it = change.find(key);
    if (it == change.end()) return true;
    if (!it->is_string()) {
      out.error = fmt::format("{} must be a string", key);
      return false;
    }
    field = it->get<std::string>();
    return true;
  };

  if (!integer({"latency_ms", 0, 3'600'000}, [&](long v) { f.latency = std::chrono::milliseconds(v); })) return out;
  if (!integer({"fail_every", 0, INT_MAX}, [&](long v) { f.failEvery = static_cast<int>(v); })) return out;
  out.countsRestart = out.countsRestart || present;
  if (!integer({"fail_status", 200, 599}, [&](long v) { f.failStatus = static_cast<int>(v); })) return out;
  if (!integer({"hang_every", 0, INT_MAX}, [&](long v) { f.hangEvery = static_cast<int>(v); })) return out;
  out.countsRestart = out.countsRestart || present;
  if (!text("fail_stage", f.failStage) || !text("fail_message", f.failMessage)) return out;

  if (auto it = change.find("transcript"); it != change.end()) {
    if (it->is_null()) {
      f.transcript.reset();
    } else if (it->is_string()) {
      f.transcript = it->get<std::string>();
    } else {
      out.error = "transcript must be a string or null";
      return out;
    }
  }
  if (auto it = change.find("transcript_for"); it != change.end()) {
    if (*it == "next") {
      f.transcriptFor = TranscriptUse::next;
    } else if (*it == "all") {
      f.transcriptFor = TranscriptUse::all;
    } else {
      out.error = "transcript_for must be \"next\" or \"all\"";
      return out;
    }
  }
  out.faults = std::move(f);
  return out;
}

std::string describeFaults(const Faults& f) {
  std::vector<std::string> parts;
  if (f.latency.count() > 0) parts.push_back(fmt::format("latency {} ms", f.latency.count()));
  if (f.failEvery > 0) {
    std::string fail = fmt::format("{} dictation fails with {}", ordinal(f.failEvery), f.failStatus);
    fail += f.failStage.empty() ? ", no stage" : fmt::format(", stage {}", jsonQuoted(f.failStage));
    if (!f.failMessage.empty()) fail += fmt::format(", error {}", jsonQuoted(f.failMessage));
    parts.push_back(fail);
  }
  if (f.hangEvery > 0) parts.push_back(fmt::format("{} dictation hangs until the service stops", ordinal(f.hangEvery)));
  if (parts.empty()) return "none";
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string describeTranscript(const Faults& f) {
  if (!f.transcript) return "the comment, else a description of the audio";
  if (f.transcriptFor == TranscriptUse::next) return fmt::format("{} for the next upload", jsonQuoted(*f.transcript));
  return fmt::format("{} for uploads without a comment", jsonQuoted(*f.transcript));
}

}  // namespace scribelet::devservice
