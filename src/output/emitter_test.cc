/*
 * Drives an Emitter into an in-memory stream that keeps the text and counts the writes, which
 * tells a message dropped without an attempt from one whose write failed.
 */
#include "output/emitter.h"

#include <gtest/gtest.h>

#include "testing/recording_streams.h"

namespace scribelet {
namespace {

TEST(Emitter, WritesEachMessageAsOneLineInOneWrite) {
  testsupport::StringStream out;
  Emitter em(out);
  OutMsg ready;
  ready.type = "ready";
  ready.api_url = "http://127.0.0.1:9/";
  ready.healthy = false;
  em.emit(ready);
  // With nothing set, type is still written, as an empty string, and the other fields are left
  // out.
  em.emit(OutMsg{});
  EXPECT_EQ(out.text,
            "{\"type\":\"ready\",\"api_url\":\"http://127.0.0.1:9/\",\"healthy\":false}\n"
            "{\"type\":\"\"}\n");
  EXPECT_EQ(out.writes, 2);
}

TEST(Emitter, DropsEverythingAfterTheFirstFailedWrite) {
  testsupport::StringStream out;
  Emitter em(out);
  out.failWrites = true;
  em.emit(OutMsg{});
  out.failWrites = false;  // the stream would accept writes again
  em.emit(OutMsg{});
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.writes, 1) << "no attempt after the failure";
}

}  // namespace
}  // namespace scribelet
