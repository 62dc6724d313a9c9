// The service's replies as they can be set while it runs: latency, failures,
// hangs and the transcript. The command line gives the starting values; the
// page and PUT /_/settings change them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/expected.h"

namespace scribelet::devservice {

enum class TranscriptUse {
  next,  // answers the next upload, whatever it carries, then is dropped
  all,   // answers every upload that has no comment of its own
};

struct Faults {
  std::chrono::milliseconds latency{0};   // waited before each dictation is answered
  int failEvery = 0;                      // every Nth dictation fails on purpose; 0: none
  int failStatus = 500;                   // the status of such a failure
  std::string failStage = "transcribe";   // its "stage"; empty leaves the key out
  std::string failMessage;                // its "error"; empty: "failure injected on dictation N"
  int hangEvery = 0;                      // every Nth dictation is not answered until shutdown; 0: none
  std::optional<std::string> transcript;  // none: the comment, else a description of the audio
  TranscriptUse transcriptFor = TranscriptUse::all;

  bool operator==(const Faults&) const = default;
};

// The settings as JSON, keys as PUT /_/settings takes them.
nlohmann::ordered_json settingsJson(const Faults& faults);

struct SettingsChange {
  Faults faults;               // the settings after the change
  bool countsRestart = false;  // fail_every or hang_every was given
};

// Applies a JSON object of settings to current: keys left out keep their
// values; an unknown key, a value of the wrong type or out of range refuses
// the whole change, with the reason.
Expected<SettingsChange> applySettings(const Faults& current, const nlohmann::json& change);

// One line for people: "none", or what is set, such as
// "latency 250 ms; every 3rd dictation fails with 503, stage "transcribe"".
std::string describeFaults(const Faults& faults);

// The transcript setting in words, such as "the comment, else a description
// of the audio".
std::string describeTranscript(const Faults& faults);

}  // namespace scribelet::devservice
