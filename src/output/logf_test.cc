#include "output/logf.h"

#include <gtest/gtest.h>

#include "output/emitter.h"
#include "testing/recording_streams.h"
#include "text/quoted.h"

namespace scribelet {
namespace {

TEST(Logf, SendsTheLogMessageFirstThenThePlainLine) {
  testsupport::WriteLog writes;
  testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
  Emitter em(out);
  const Logf log(em, err);
  log("[{}] ok in {}ms: {}", "mic", 12, Quoted{"a <b> & \"c\"\n\xFF"});
  ASSERT_EQ(writes.writes.size(), 2u);
  EXPECT_EQ(writes.writes[0].first, 'o');
  EXPECT_EQ(writes.writes[0].second,
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] ok in 12ms: "
            "\\\"a \\u003cb\\u003e \\u0026 \\\\\\\"c\\\\\\\"\\\\n\\\\xff\\\"\"}\n");
  EXPECT_EQ(writes.writes[1].first, 'e');
  EXPECT_EQ(writes.writes[1].second, "scribelet: [mic] ok in 12ms: \"a <b> & \\\"c\\\"\\n\\xff\"\n");
}

// Control characters from outside are escaped once: a line break cannot forge
// a "scribelet:" line of its own, an escape sequence cannot drive the
// terminal, and both streams carry the same text. Other bytes stay as they
// are on standard error.
TEST(Logf, ControlCharactersAreEscapedOnceForBothStreams) {
  testsupport::WriteLog writes;
  testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
  Emitter em(out);
  const Logf log(em, err);
  log("[{}] uploading", "two\nscribelet: forged\x1b]0;T\x07\xC2\x9B \xFF <&> \\n");
  EXPECT_EQ(writes.all('o'),
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[two\\\\nscribelet: forged\\\\x1b]0;T\\\\a\\\\u009b "
            "\\ufffd \\u003c\\u0026\\u003e \\\\n] uploading\"}\n");
  EXPECT_EQ(writes.all('e'), "scribelet: [two\\nscribelet: forged\\x1b]0;T\\a\\u009b \xFF <&> \\n] uploading\n");
}

TEST(Logf, EmptyTextStillLogs) {
  testsupport::WriteLog writes;
  testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
  Emitter em(out);
  Logf(em, err)("");
  EXPECT_EQ(writes.all('o'), "{\"type\":\"log\",\"level\":\"info\"}\n");
  EXPECT_EQ(writes.all('e'), "scribelet: \n");
}

TEST(Logf, StandardErrorGoesOnAfterStandardOutputFailed) {
  testsupport::WriteLog writes;
  testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
  Emitter em(out);
  const Logf log(em, err);
  out.fail = true;
  log("first");
  out.fail = false;
  log("second");
  EXPECT_EQ(writes.all('o'), "");
  EXPECT_EQ(writes.all('e'), "scribelet: first\nscribelet: second\n");
}

}  // namespace
}  // namespace scribelet
