/*
 * Feeds hand-built WAV bytes to parseWav and compares what comes back with expected values. One
 * table holds files that must parse and is checked field by field; another holds files that must
 * fail and is checked by a piece of the error text. A separate test covers where the samples start
 * and which encoding an extensible fmt chunk yields. The table rows share no state, and
 * SCOPED_TRACE puts a row's name into its failures.
 */
#include "wav_info.h"

#include <gtest/gtest.h>

#include "wav_test_support.h"

namespace scribelet::devservice {
namespace {

using namespace scribelet::testsupport;  // the WAV builders

struct GoodCase {
  const char* name;
  std::string bytes;
  int channels;
  int rate;
  int bits;
  std::uint64_t dataBytes;
  double seconds;
  std::string comment;
};

TEST(ParseWav, ReadsFormatLengthAndComment) {
  // Mono 16-bit at 16000 frames per second is 32000 bytes per second, the divisor behind most
  // expected lengths: 8000 data bytes give 0.25 s.
  const std::string pcm16k = fmtChunk(1, 16000, 16);
  // Strings with embedded NULs carry an explicit length, since a plain literal would end at the
  // first NUL. The extended fmt row strips the 8-byte chunk header with substr(8) and appends a
  // 2-byte zero, which makes an 18-byte body. The row without a pad byte has its ICMT outside any
  // LIST, so its expected comment is empty. With a zero byte rate the length must come from 8000
  // frames of 2 bytes, so 16000 bytes last 1 s.
  const GoodCase cases[] = {
      {"plain mono", riff(pcm16k + dataChunk(32000)), 1, 16000, 16, 32000, 1.0, ""},
      {"stereo 44.1 kHz", riff(fmtChunk(2, 44100, 16) + dataChunk(44100 * 4 / 2)), 2, 44100, 16, 88200, 0.5, ""},
      {"comment after data", riff(pcm16k + dataChunk(8000) + commentChunk("hello there")), 1, 16000, 16, 8000, 0.25,
       "hello there"},
      {"trailing NULs of the comment dropped", riff(pcm16k + dataChunk(2) + commentChunk(std::string("hi\0\0\0", 5))),
       1, 16000, 16, 2, 2.0 / 32000, "hi"},
      {"NUL inside the comment kept", riff(pcm16k + dataChunk(2) + commentChunk(std::string("a\0b\0", 4))), 1, 16000,
       16, 2, 2.0 / 32000, std::string("a\0b", 3)},
      {"comment before fmt, odd sized with pad", riff(commentChunk("odd") + pcm16k + dataChunk(0)), 1, 16000, 16, 0, 0,
       "odd"},
      {"other INFO items and a non-INFO LIST skipped",
       riff(chunk("LIST", "adtl" + chunk("ICMT", "not this")) + pcm16k +
            chunk("LIST", "INFO" + chunk("INAM", "title") + chunk("ICMT", "this")) + dataChunk(4)),
       1, 16000, 16, 4, 4.0 / 32000, "this"},
      {"unknown odd chunk skipped with its pad", riff(chunk("JUNK", "abc") + pcm16k + dataChunk(16)), 1, 16000, 16, 16,
       16.0 / 32000, ""},
      {"last chunk without its pad byte", riff(pcm16k + dataChunk(4) + chunk("ICMT", "x", false)), 1, 16000, 16, 4,
       4.0 / 32000, ""},
      {"bytes past the RIFF's declared end ignored", riff(pcm16k + dataChunk(4)) + "trailing garbage", 1, 16000, 16, 4,
       4.0 / 32000, ""},
      {"zero byte rate falls back to the PCM rate",
       riff(chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(0) + le16(2) + le16(16)) + dataChunk(16000)), 1, 8000,
       16, 16000, 1.0, ""},
      {"extended fmt chunk", riff(chunk("fmt ", fmtChunk(1, 16000, 16).substr(8) + le16(0)) + dataChunk(32)), 1, 16000,
       16, 32, 0.001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<WavInfo> got = parseWav(c.bytes);
    // The message is evaluated only when the assertion fails, so error() is not called on a parsed
    // result. A failure here ends the whole test, not just this row.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->sampleRate, c.rate);
    EXPECT_EQ(got->bitsPerSample, c.bits);
    EXPECT_EQ(got->dataBytes, c.dataBytes);
    EXPECT_NEAR(got->seconds, c.seconds, 1e-9);
    EXPECT_EQ(got->comment, c.comment);
  }
}

TEST(ParseWav, FindsTheSamplesAndTheRealEncoding) {
  // The samples start after RIFF header (12), a JUNK chunk (8 + 4), fmt (8 + 16) and the data header (8).
  const std::string pcm = riff(chunk("JUNK", "abcd") + fmtChunk(1, 8000, 16) + chunk("data", "\x01\x02\x03\x04"));
  const Expected<WavInfo> plain = parseWav(pcm);
  ASSERT_TRUE(plain) << plain.error().message;
  // 12 + 12 + 24 + 8 = 56, counted from the start of the file and not from the start of the RIFF
  // body.
  EXPECT_EQ(plain->dataOffset, 56u);
  // The four sample bytes contain no NUL, so comparing with a plain literal covers all of them.
  EXPECT_EQ(pcm.substr(plain->dataOffset, 4), "\x01\x02\x03\x04");
  EXPECT_EQ(plain->encoding, 1);

  // WAVE_FORMAT_EXTENSIBLE with IEEE float (3) as its sub-format.
  const std::string extensible = chunk("fmt ", le16(0xFFFE) + le16(1) + le32(8000) + le32(32000) + le16(4) + le16(32) +
                                                   le16(22) + le16(32) + le32(4) + le16(3) + std::string(14, '\0'));
  // The extension declares 22 bytes, which are 2 + 4 + 2 + 14, so the fmt body is 40 bytes long.
  // formatTag must keep the outer 0xFFFE while encoding takes the 3 at the start of the
  // sub-format.
  const Expected<WavInfo> wide = parseWav(riff(extensible + dataChunk(8)));
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->formatTag, 0xFFFE);
  EXPECT_EQ(wide->encoding, 3);
}

struct BadCase {
  const char* name;
  std::string bytes;
  const char* errorHas;  // a piece of the error text
};

TEST(ParseWav, RefusesWhatIsNotAUsableWav) {
  const std::string pcm = fmtChunk(1, 16000, 16);
  std::string riffTooLong = riff(pcm + dataChunk(8));
  // The header declares 44 bytes after its first 8 (4 + 24 + 16), so 52 are needed and 50 remain.
  riffTooLong.resize(riffTooLong.size() - 2);  // the header still counts the cut bytes
  const BadCase cases[] = {
      {"empty", "", "not a RIFF/WAVE"},
      {"eleven bytes", std::string("RIFF\4\0\0\0WAV", 11), "not a RIFF/WAVE"},
      {"big-endian RIFX", "RIFX" + le32(4) + "WAVE", "not a RIFF/WAVE"},
      {"RIFF but AVI", "RIFF" + le32(4) + "AVI ", "not a RIFF/WAVE"},
      {"plain text", "hello, this is not audio at all", "not a RIFF/WAVE"},
      {"file shorter than the RIFF header says", riffTooLong, "truncated"},
      {"RIFF size smaller than WAVE", "RIFF" + le32(2) + "WAVE", "too small"},
      {"data chunk runs past the end", riff(pcm + "data" + le32(100) + std::string(10, '\0')),
       "chunk \"data\" is truncated"},
      {"stray bytes where a chunk header should be", riff(pcm + dataChunk(2) + "abc"), "truncated chunk header"},
      {"ICMT runs past its LIST", riff(pcm + dataChunk(2) + chunk("LIST", "INFOICMT" + le32(50) + "short")),
       "chunk \"ICMT\" is truncated"},
      {"fmt chunk too short", riff(chunk("fmt ", std::string(14, '\1')) + dataChunk(2)), "fmt chunk too short"},
      {"no fmt chunk", riff(dataChunk(2)), "no fmt chunk"},
      {"no data chunk", riff(pcm + commentChunk("words")), "no data chunk"},
      {"no channels", riff(fmtChunk(0, 16000, 16) + dataChunk(2)), "no channels"},
      {"no sample rate", riff(fmtChunk(1, 0, 16) + dataChunk(2)), "no sample rate"},
      {"unprintable chunk id shown safely", riff(pcm + std::string("\x01\xff", 2) + "zz" + le32(9)), "chunk \"??zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<WavInfo> got = parseWav(c.bytes);
    // A row that parses is reported and skipped, so the remaining rows still run and error() is
    // not read from a result that has none.
    if (got.has_value()) {
      ADD_FAILURE() << "read as a WAV";
      continue;
    }
    EXPECT_NE(got.error().message.find(c.errorHas), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace scribelet::devservice
