/*
 * Exercises the request log's limits, its change numbers and the JSON made from them. upload()
 * builds an unanswered entry around a generated WAV, the log takes it, and the tests read it back
 * through changesSince() and recording(); idsOf() reduces a result to its ids in order. A new log
 * numbers its requests from 1, so expected ids can be written out as literals.
 */
#include "request_log.h"

#include <gtest/gtest.h>

#include "wav_test_support.h"

namespace scribelet::devservice {
namespace {

namespace fake = scribelet::testsupport;

LoggedRequest upload(std::string wav) {
  LoggedRequest r;
  r.method = "POST";
  r.path = "/dictate";
  r.upload = uploadFields(sharedBytes(std::move(wav)), std::nullopt, std::nullopt);
  return r;
}

std::vector<std::uint64_t> idsOf(const RequestLog::Changes& c) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : c.requests) ids.push_back(r.id);
  return ids;
}

// Five adds into three places push out ids 1 and 2, so oldestId is 3. A dropped request takes its
// recording along, hence the null for 2.
TEST(RequestLog, KeepsTheLatestRequestsNewestFirst) {
  RequestLog log(3);
  for (int i = 0; i < 5; ++i) log.add(upload(fake::wav(8000, 0.01)));
  const auto all = log.changesSince(0);
  EXPECT_EQ(idsOf(all), (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(all.oldestId, 3u);
  EXPECT_EQ(log.recording(2), nullptr);
  EXPECT_NE(log.recording(3), nullptr);
}

// The two adds are changes 1 and 2, so seen is 2. The answer makes change 3 and the health probe
// 4: request 1 comes back alone although request 2 is newer, and the probe moves the number
// without touching an entry.
TEST(RequestLog, ReportsOnlyWhatChangedSince) {
  RequestLog log;
  LoggedRequest pending = upload(fake::wav(8000, 0.01));
  const std::uint64_t first = log.add(std::move(pending));
  log.add(upload(fake::wav(8000, 0.01)));
  const std::uint64_t seen = log.changesSince(0).change;

  log.answer(first, 503, keptText(R"({"error":"x"})"), 12);
  log.countHealthProbe();
  const auto changed = log.changesSince(seen);
  ASSERT_EQ(idsOf(changed), std::vector<std::uint64_t>{first});
  EXPECT_EQ(changed.requests[0].status, 503);
  EXPECT_EQ(changed.requests[0].latencyMs, 12);
  EXPECT_EQ(changed.healthProbes, 1u);
  EXPECT_TRUE(log.changesSince(changed.change).requests.empty());

  log.answer(999, 200, {}, 0);  // gone or never there: nothing happens
  EXPECT_EQ(log.changesSince(changed.change).change, changed.change);
}

TEST(RequestLog, DropsOldRecordingsOverTheByteBudget) {
  const std::string wav = fake::wav(16000, 1);  // 32044 bytes
  // The budget is 80110 bytes. Two recordings take 64088 and leave 16022 for everything else;
  // three would take 96132. So the third add costs request 1 its sound, and the fourth costs
  // request 2 its own.
  RequestLog log(100, 5 * wav.size() / 2);      // two recordings and the rest of four requests
  for (int i = 0; i < 4; ++i) log.add(upload(wav));
  EXPECT_EQ(log.recording(1), nullptr);
  EXPECT_EQ(log.recording(2), nullptr);
  ASSERT_NE(log.recording(3), nullptr);
  EXPECT_EQ(*log.recording(4), wav);
  // The entries stay, without their sound.
  EXPECT_EQ(log.changesSince(0).requests.size(), 4u);

  RequestLog tiny(100, 10);  // one recording over the budget still stays
  tiny.add(upload(wav));
  EXPECT_NE(tiny.recording(1), nullptr);
}

TEST(RequestLog, CountsEveryKeptByteAndDropsTheOldestRequestsWhole) {
  // Replies and form fields count as recordings do: without recordings to
  // drop, the oldest requests go, and the newest stays even alone over.
  const std::string text(10000, 'x');
  // Two texts of 10000 bytes fit and a third does not, so ids 3 and 4 remain. There are no
  // recordings, which leaves the first pass of dropOverBudget() nothing to free.
  RequestLog log(100, 25000);
  for (int i = 0; i < 4; ++i) {
    LoggedRequest r;
    r.method = "POST";
    r.path = "/dictate";
    r.upload = uploadFields(nullptr, text, std::nullopt);
    log.add(std::move(r));
  }
  EXPECT_EQ(idsOf(log.changesSince(0)), (std::vector<std::uint64_t>{4, 3}));

  // This entry is nearly empty when added and outgrows the budget when answered, so answer() has
  // to enforce the limit as add() does. The 30000 bytes are below the limit for one text and count
  // in full: requests 3 and 4 go, and the newest stays.
  const std::uint64_t id = log.add(LoggedRequest{});
  log.answer(id, 200, keptText(std::string(30000, 'y')), 1);
  EXPECT_EQ(idsOf(log.changesSince(0)), std::vector<std::uint64_t>{id});
}

TEST(KeptText, KeepsTheStartOfALongTextAndItsSize) {
  EXPECT_EQ(keptText("short"), (KeptText{"short", 5}));
  const std::string longText(kKeptTextBytes + 10, 'a');
  EXPECT_EQ(keptText(longText), (KeptText{longText.substr(0, kKeptTextBytes), kKeptTextBytes + 10}));
  // A character across the cut is left out whole.
  const std::string accented = std::string(kKeptTextBytes - 1, 'a') + "\xc3\xa9 and more";
  // The two-byte character starts at 65535 and would end past the limit of 65536, so the cut moves
  // back by one.
  EXPECT_EQ(keptText(accented).start, std::string(kKeptTextBytes - 1, 'a'));
  EXPECT_EQ(keptText(accented).bytes, accented.size());
}

TEST(UploadFields, ReadsFormatAndWaveformOrSaysWhyNot) {
  const UploadFields good = uploadFields(sharedBytes(fake::wav(16000, 0.5)), R"({"output_type":"note"})", "false");
  ASSERT_TRUE(good.info);
  EXPECT_EQ(good.info->sampleRate, 16000);
  EXPECT_TRUE(good.waveform.readable);
  EXPECT_EQ(good.waveform.columns.size(), static_cast<std::size_t>(kWaveformColumns));
  EXPECT_EQ(good.wavBytes, good.wav->size());
  EXPECT_EQ(good.dictationOptions, (KeptText{R"({"output_type":"note"})", 22}));
  EXPECT_EQ(good.cleanup, (KeptText{"false", 5}));

  // The comment is the reply's to show; the page does not keep a copy.
  const UploadFields commented = uploadFields(sharedBytes(fake::wav(8000, 0.1, std::string(10000, 'c'))), {}, {});
  ASSERT_TRUE(commented.info);
  EXPECT_EQ(commented.info->comment, "");
  // Checks capacity as well as content: emptying a string usually keeps its buffer, so a blank
  // comment could still hold 10000 bytes. The bound leaves room for a string's built-in buffer.
  EXPECT_LT(commented.info->comment.capacity(), 100u);

  const UploadFields bad = uploadFields(sharedBytes("ID3 not a wav"), std::nullopt, std::nullopt);
  EXPECT_FALSE(bad.info);
  EXPECT_EQ(bad.wavError, "not a RIFF/WAVE file");
  // Bytes that do not parse as a WAV are kept all the same.
  EXPECT_EQ(*bad.wav, "ID3 not a wav");

  const UploadFields none = uploadFields(nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(none.wav, nullptr);
  EXPECT_EQ(none.wavError, "no file part");
}

TEST(ChangesJson, ShapesARequestForThePage) {
  RequestLog log;
  LoggedRequest r = upload(fake::wav(8000, 0.5));
  r.unixMs = 1700000000123;
  const std::uint64_t id = log.add(std::move(r));
  log.answer(id, 200, keptText(R"({"raw_text":"x"})"), 7);
  const auto j = changesJson(log.changesSince(0));
  const auto& got = j["requests"][0];
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["time_ms"], 1700000000123);
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["latency_ms"], 7);
  EXPECT_EQ(got["reply"], R"({"raw_text":"x"})");
  EXPECT_EQ(got["upload"]["audio_url"], "/_/uploads/1.wav");
  EXPECT_EQ(got["upload"]["format"]["sample_rate"], 8000);
  EXPECT_EQ(got["upload"]["format"]["seconds"], 0.5);
  EXPECT_EQ(got["upload"]["waveform"]["peak"], 0);
  EXPECT_EQ(got["upload"]["dictation_options"], nullptr);
  EXPECT_FALSE(got.contains("reply_bytes"));
  EXPECT_EQ(j["oldest_id"], id);

  // A text cut for the page says how long it was.
  LoggedRequest withLongOptions;
  withLongOptions.upload = uploadFields(nullptr, std::string(kKeptTextBytes + 1, 'o'), "false");
  log.add(std::move(withLongOptions));
  // Index 0 is the newest request, the one just added.
  const auto cut = changesJson(log.changesSince(0))["requests"][0]["upload"];
  EXPECT_EQ(cut["dictation_options"].get<std::string>().size(), kKeptTextBytes);
  EXPECT_EQ(cut["dictation_options_bytes"], kKeptTextBytes + 1);
  EXPECT_EQ(cut["cleanup"], "false");
  EXPECT_FALSE(cut.contains("cleanup_bytes"));
}

}  // namespace
}  // namespace scribelet::devservice
