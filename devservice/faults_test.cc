/*
 * Checks how JSON changes are merged or refused, and the exact wording of the descriptions. Whole
 * Faults values are compared where possible, so a field changed by accident fails a test as well
 * as one not changed.
 */
#include "faults.h"

#include <gtest/gtest.h>

namespace scribelet::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Goes through a partial change, a change of all eight keys, the clearing of the transcript and an
// empty object, each judged on both the settings and the restart flag where it matters.
TEST(ApplySettings, ChangesOnlyTheKeysGiven) {
  Faults start;
  start.failEvery = 3;
  start.transcript = "kept";

  const Expected<SettingsChange> change = applySettings(start, json::parse(R"({"latency_ms":250,"fail_stage":""})"));
  ASSERT_TRUE(change) << change.error().message;
  // Built from start, not from defaults, so the comparison also proves that fail_every 3 and the
  // transcript survived.
  Faults want = start;
  want.latency = 250ms;
  want.failStage = "";
  EXPECT_EQ(change->faults, want);
  EXPECT_FALSE(change->countsRestart);

  const Expected<SettingsChange> all = applySettings(start, json::parse(R"({
      "transcript": "hello", "transcript_for": "next", "latency_ms": 0, "fail_every": 1,
      "fail_status": 503, "fail_stage": "transcribe", "fail_message": "boom", "hang_every": 0})"));
  ASSERT_TRUE(all) << all.error().message;
  // The expected JSON equals the input, which ties the keys written by settingsJson to those
  // applySettings reads. Conversion to plain json leaves key order out of the comparison.
  EXPECT_EQ(json(settingsJson(all->faults)), json::parse(R"({
      "transcript": "hello", "transcript_for": "next", "latency_ms": 0, "fail_every": 1,
      "fail_status": 503, "fail_stage": "transcribe", "fail_message": "boom", "hang_every": 0})"));
  EXPECT_TRUE(all->countsRestart);

  // Null removes only the text; the "next" set before it stays.
  const Expected<SettingsChange> cleared = applySettings(all->faults, json::parse(R"({"transcript":null})"));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->faults.transcript);
  EXPECT_EQ(cleared->faults.transcriptFor, TranscriptUse::next);

  EXPECT_TRUE(applySettings(start, json::parse(R"({"hang_every":2})"))->countsRestart);
  EXPECT_EQ(applySettings(start, json::object())->faults, start);
}

// The numeric limits are tried just outside: 3600001, 199, 600, and 2147483648, one above the
// largest int. The misspelt key stands beside a valid latency, which must not rescue the change.
TEST(ApplySettings, RefusesTheWholeChangeOnAnyBadValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1,2])", "the settings must be a JSON object"},
      {R"("fail_every")", "the settings must be a JSON object"},
      {R"({"latency_ms":5,"fail_evry":1})", "unknown setting \"fail_evry\""},
      {R"({"latency_ms":-1})", "latency_ms must be from 0 to 3600000"},
      {R"({"latency_ms":3600001})", "latency_ms must be from 0 to 3600000"},
      {R"({"latency_ms":1.5})", "latency_ms must be a whole number"},
      {R"({"fail_every":"2"})", "fail_every must be a whole number"},
      {R"({"fail_every":2147483648})", "fail_every must be from 0 to 2147483647"},
      {R"({"fail_status":199})", "fail_status must be from 200 to 599"},
      {R"({"fail_status":600})", "fail_status must be from 200 to 599"},
      {R"({"hang_every":true})", "hang_every must be a whole number"},
      {R"({"fail_stage":null})", "fail_stage must be a string"},
      {R"({"fail_message":7})", "fail_message must be a string"},
      {R"({"transcript":["a"]})", "transcript must be a string or null"},
      {R"({"transcript":"x","transcript_for":"once"})", "transcript_for must be \"next\" or \"all\""},
  };
  for (const auto& [change, error] : cases) {
    const Expected<SettingsChange> got = applySettings(Faults{}, json::parse(change));
    // Must stop the test here, since error() is read on the next line.
    ASSERT_FALSE(got) << change;
    EXPECT_EQ(got.error().message, error) << change;
  }
}

TEST(DescribeFaults, OneLineOfWhatIsSet) {
  Faults none;
  EXPECT_EQ(describeFaults(none), "none");

  Faults f;
  f.latency = 250ms;
  f.failEvery = 3;
  f.failStatus = 503;
  f.hangEvery = 1;
  EXPECT_EQ(describeFaults(f),
            "latency 250 ms; every 3rd dictation fails with 503, stage \"transcribe\"; "
            "every dictation hangs until the service stops");

  // Covers the irregular 11 to 13, the same ending past a hundred, and 21, where the regular
  // suffix returns.
  const std::pair<int, const char*> ordinals[] = {{2, "every 2nd"},   {11, "every 11th"}, {12, "every 12th"},
                                                  {13, "every 13th"}, {21, "every 21st"}, {112, "every 112th"}};
  for (const auto& [n, want] : ordinals) {
    Faults g;
    g.failEvery = n;
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(describeFaults(g).rfind(want + std::string(" dictation fails"), 0), 0u) << describeFaults(g);
  }

  // The line break must come out as a backslash and n, or the description would no longer be one
  // line.
  Faults message;
  message.failEvery = 1;
  message.failStage = "";
  message.failMessage = "line\nbreak";
  EXPECT_EQ(describeFaults(message), "every dictation fails with 500, no stage, error \"line\\nbreak\"");
}

TEST(DescribeTranscript, SaysWhichUploadsItAnswers) {
  Faults f;
  EXPECT_EQ(describeTranscript(f), "the comment, else a description of the audio");
  f.transcript = "hi";
  EXPECT_EQ(describeTranscript(f), "\"hi\" for uploads without a comment");
  f.transcriptFor = TranscriptUse::next;
  EXPECT_EQ(describeTranscript(f), "\"hi\" for the next upload");
}

}  // namespace
}  // namespace scribelet::devservice
