/*
 * Builds small recordings, runs them through parseWav and summarizeWaveform together, and checks
 * the summary. The tests cover level and clipping for each sample format, the split of frames into
 * columns, and input that yields no columns. summaryOf is the shared path, so a parsing error
 * shows up here too.
 */
#include "waveform.h"

#include <gtest/gtest.h>

#include "wav_test_support.h"

namespace scribelet::devservice {
namespace {

using namespace scribelet::testsupport;  // the WAV builders

// The cast wraps negative values to two's complement: -16384 becomes 0xC000, stored as 00 C0.
std::string s16(std::initializer_list<int> samples) {
  std::string out;
  for (int v : samples) out += le16(static_cast<std::uint16_t>(v));
  return out;
}

WaveformSummary summaryOf(const std::string& wav, int columns) {
  const Expected<WavInfo> parsed = parseWav(wav);
  // Not an ASSERT, because those need a function that returns void. After a failed parse the
  // caller gets an empty summary with readable false.
  EXPECT_TRUE(parsed) << parsed.error().message;
  if (!parsed) return {};
  return summarizeWaveform(wav, *parsed, columns);
}

struct LevelCase {
  const char* name;
  std::string wav;
  float peak;
  std::uint64_t clipped;
};

TEST(SummarizeWaveform, PeakAndClippingPerSampleFormat) {
  // The 24-bit row holds 0x400000 and 0xC00000, which are 0.5 and -0.5 of 8388608. In 8 bits, 0xC0
  // is (192 - 128) / 128 = 0.5.
  const LevelCase cases[] = {
      {"silence", riff(fmtChunk(1, 8000, 16) + chunk("data", s16({0, 0, 0, 0}))), 0, 0},
      {"16-bit half scale", riff(fmtChunk(1, 8000, 16) + chunk("data", s16({0, 16384, -16384, 0}))), 0.5f, 0},
      {"16-bit at both ends of the scale",
       riff(fmtChunk(1, 8000, 16) + chunk("data", s16({32767, -32768, 100, 32766}))), 1.0f, 2},
      {"8-bit is unsigned around 128", riff(fmtChunk(1, 8000, 8) + chunk("data", std::string("\x80\xc0\x40\x80", 4))),
       0.5f, 0},
      {"8-bit full scale", riff(fmtChunk(1, 8000, 8) + chunk("data", std::string("\x00\xff", 2))), 1.0f, 2},
      {"24-bit", riff(fmtChunk(1, 8000, 24) + chunk("data", std::string("\x00\x00\x40\x00\x00\xc0", 6))), 0.5f, 0},
      {"32-bit full scale", riff(fmtChunk(1, 8000, 32) + chunk("data", le32(0x7fffffff) + le32(0))), 1.0f, 1},
      {"float past full scale counts and is drawn at the edge",
       riff(fmtChunk(1, 8000, 32, 3) + chunk("data", le32(0x3f000000) + le32(0xbfc00000))), 1.0f, 1},  // 0.5, -1.5
      {"stereo: both channels count", riff(fmtChunk(2, 8000, 16) + chunk("data", s16({0, -8192, 0, 32767}))), 1.0f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveformSummary got = summaryOf(c.wav, 100);
    ASSERT_TRUE(got.readable);
    // The tolerance lets 32767/32768, about 0.99997, pass for the 1.0 in the table.
    EXPECT_NEAR(got.peak, c.peak, 1e-4);
    EXPECT_EQ(got.clippedSamples, c.clipped);
  }
}

TEST(SummarizeWaveform, SpreadsFramesOverColumns) {
  // Eight frames in four columns: two each, low and high of each pair.
  const std::string wav = riff(fmtChunk(1, 8000, 16) + chunk("data", s16({0, 16384, -8192, 8192, -32768, 0, 0, 0})));
  const WaveformSummary got = summaryOf(wav, 4);
  ASSERT_EQ(got.columns.size(), 4u);
  // The third pair is -32768 and 0, hence -1 and 0. Columns are not widened to include zero; the
  // first one starts at 0 because a sample does.
  const std::pair<float, float> want[] = {{0, 0.5f}, {-0.25f, 0.25f}, {-1, 0}, {0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(got.columns[i].low, want[i].first) << i;
    EXPECT_FLOAT_EQ(got.columns[i].high, want[i].second) << i;
  }
  // More columns than frames: one per frame.
  EXPECT_EQ(summaryOf(wav, 1000).columns.size(), 8u);
}

TEST(SummarizeWaveform, LeavesWhatItCannotReadEmpty) {
  // readable tells the two kinds of empty apart: false for a format without a reader, true for a
  // known format without a whole frame. The last row has 2 bytes where a stereo frame needs 4.
  const struct {
    const char* name;
    std::string wav;
    bool readable;
  } cases[] = {
      {"A-law is not read", riff(fmtChunk(1, 8000, 8, 6) + dataChunk(4)), false},
      {"12-bit PCM is not read", riff(fmtChunk(1, 8000, 12) + dataChunk(4)), false},
      {"no samples", riff(fmtChunk(1, 8000, 16) + dataChunk(0)), true},
      {"half a frame", riff(fmtChunk(2, 8000, 16) + chunk("data", s16({5}))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveformSummary got = summaryOf(c.wav, 10);
    EXPECT_EQ(got.readable, c.readable);
    EXPECT_TRUE(got.columns.empty());
    EXPECT_EQ(got.peak, 0);
  }
}

}  // namespace
}  // namespace scribelet::devservice
