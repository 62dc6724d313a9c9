/*
 * Turns a JSON change into new fault settings, and settings back into JSON or into text for
 * people. applySettings refuses unknown keys first, then writes the values, one by one, into a
 * copy of the current settings and returns that copy only when all were accepted. The caller's
 * settings are never written to, so a refusal halfway leaves nothing half applied. The integer and
 * text settings are driven by two tables; the transcript and its use have rules of their own and
 * are handled by hand.
 */
#include "faults.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>
#include <string_view>
#include <vector>

namespace scribelet::devservice {
namespace {

using json = nlohmann::json;

// Expects n above 0, as describeFaults ensures. The last two digits decide first: 112 ends in 12
// and keeps "th", while 21 goes on to its last digit and becomes "21st".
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

// The replace handler matters: without it dump throws on bytes that are not UTF-8. Non-ASCII
// letters stay readable because ASCII-only output is off.
std::string jsonQuoted(std::string_view text) {
  // JSON quoting shows control characters and quotes unambiguously.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct IntSetting {
  const char* key;
  long min;
  long max;
  // Called only after readInt has checked the range, so the casts to int in the table cannot lose
  // anything.
  void (*apply)(Faults&, long);
  bool restartsCount;  // setting it counts dictations afresh
};

// The integer settings, in the order they are checked.
constexpr IntSetting kIntSettings[] = {
    {"latency_ms", 0, 3'600'000, [](Faults& f, long v) { f.latency = std::chrono::milliseconds(v); }, false},
    {"fail_every", 0, INT_MAX, [](Faults& f, long v) { f.failEvery = static_cast<int>(v); }, true},
    {"fail_status", 200, 599, [](Faults& f, long v) { f.failStatus = static_cast<int>(v); }, false},
    {"hang_every", 0, INT_MAX, [](Faults& f, long v) { f.hangEvery = static_cast<int>(v); }, true},
};

struct TextSetting {
  const char* key;
  std::string Faults::*field;
};

constexpr TextSetting kTextSettings[] = {{"fail_stage", &Faults::failStage}, {"fail_message", &Faults::failMessage}};

// An integer setting of change; none when change leaves it out.
Expected<std::optional<long>> readInt(const json& change, const IntSetting& s) {
  auto it = change.find(s.key);
  if (it == change.end()) return std::optional<long>();
  if (!it->is_number_integer()) return Failure{fmt::format("{} must be a whole number", s.key)};
  // An unsigned value too large for long long turns negative here, 18446744073709551615 into -1,
  // and is then refused because no setting has a minimum below 0.
  const long long v = it->get<long long>();
  if (v < s.min || v > s.max) return Failure{fmt::format("{} must be from {} to {}", s.key, s.min, s.max)};
  return std::optional<long>(static_cast<long>(v));
}

// A text setting of change; none when change leaves it out.
Expected<std::optional<std::string>> readText(const json& change, const char* key) {
  auto it = change.find(key);
  if (it == change.end()) return std::optional<std::string>();
  if (!it->is_string()) return Failure{fmt::format("{} must be a string", key)};
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// The keys and value forms are those applySettings accepts, so the result can be sent back as a
// change. A missing transcript is null, which differs from an empty one.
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

Expected<SettingsChange> applySettings(const Faults& current, const json& change) {
  if (!change.is_object()) return Failure{"the settings must be a JSON object"};
  static constexpr std::string_view kKnown[] = {"transcript",  "transcript_for", "latency_ms",   "fail_every",
                                                "fail_status", "fail_stage",     "fail_message", "hang_every"};
  // Runs before any value is read, so a misspelt key is reported even when another value is bad
  // too.
  for (const auto& [key, value] : change.items()) {
    bool isKnown = false;
    for (auto k : kKnown) isKnown = isKnown || key == k;
    if (!isKnown) return Failure{fmt::format("unknown setting {}", jsonQuoted(key))};
  }

  SettingsChange out{current, false};
  Faults& f = out.faults;
  for (const IntSetting& s : kIntSettings) {
    const Expected<std::optional<long>> value = readInt(change, s);
    if (!value) return value.error();
    // Tests whether the key was left out, not whether the number is zero: an explicit 0 is
    // applied, and is how fail_every is turned off.
    if (!*value) continue;
    s.apply(f, **value);
    // Stays true once set, and is set even when the given value equals the current one.
    out.countsRestart = out.countsRestart || s.restartsCount;
  }
  for (const TextSetting& s : kTextSettings) {
    Expected<std::optional<std::string>> value = readText(change, s.key);
    if (!value) return value.error();
    if (*value) f.*s.field = std::move(**value);
  }

  // Three cases: a missing key keeps the transcript, null removes it, a string (even an empty one)
  // replaces it.
  if (auto it = change.find("transcript"); it != change.end()) {
    if (it->is_null()) {
      f.transcript.reset();
    } else if (it->is_string()) {
      f.transcript = it->get<std::string>();
    } else {
      return Failure{"transcript must be a string or null"};
    }
  }
  if (auto it = change.find("transcript_for"); it != change.end()) {
    // A value that is not a string simply compares unequal and ends in the same refusal as a wrong
    // word.
    if (*it == "next") {
      f.transcriptFor = TranscriptUse::next;
    } else if (*it == "all") {
      f.transcriptFor = TranscriptUse::all;
    } else {
      return Failure{"transcript_for must be \"next\" or \"all\""};
    }
  }
  return out;
}

std::string describeFaults(const Faults& f) {
  std::vector<std::string> parts;
  if (f.latency.count() > 0) parts.push_back(fmt::format("latency {} ms", f.latency.count()));
  if (f.failEvery > 0) {
    std::string fail = fmt::format("{} dictation fails with {}", ordinal(f.failEvery), f.failStatus);
    // An empty stage is spelled out because it changes the reply, whereas an empty message only
    // means the default text.
    fail += f.failStage.empty() ? ", no stage" : fmt::format(", stage {}", jsonQuoted(f.failStage));
    if (!f.failMessage.empty()) fail += fmt::format(", error {}", jsonQuoted(f.failMessage));
    parts.push_back(fail);
  }
  if (f.hangEvery > 0) parts.push_back(fmt::format("{} dictation hangs until the service stops", ordinal(f.hangEvery)));
  if (parts.empty()) return "none";
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string describeTranscript(const Faults& f) {
  // Without a transcript transcriptFor has no effect on the text, so it is not looked at.
  if (!f.transcript) return "the comment, else a description of the audio";
  if (f.transcriptFor == TranscriptUse::next) return fmt::format("{} for the next upload", jsonQuoted(*f.transcript));
  return fmt::format("{} for uploads without a comment", jsonQuoted(*f.transcript));
}

}  // namespace scribelet::devservice
