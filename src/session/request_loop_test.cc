/*
 * Feeds request lines to handleLine, and one whole input to runRequestLoop, and checks the
 * answers, the stderr lines and the requests sent. answerLines builds a client, emitter and log
 * for its lines and leaves the traces in a LoopRun, which must outlive the call. The last two
 * tests do their own setup: one arms failures between lines, the other reads from a pipe.
 */
#include "session/request_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/fake_http.h"
#include "testing/recording_streams.h"

namespace scribelet {
namespace {

using testsupport::FakeHttpClient;

struct LoopRun {
  testsupport::WriteLog writes;
  std::vector<testsupport::SentRequest> sent;
};

// Answers each line with a service that answers every request with `answer`.
void answerLines(LoopRun& run, const std::vector<std::string>& lines, HttpOutcome answer,
                 const std::string& configuredURL = "http://svc.test/") {
  auto fake = std::make_unique<FakeHttpClient>();
  fake->sent = &run.sent;
  fake->answers.push_back(answer);
  auto client = newApiClient(configuredURL, std::move(fake));
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  auto em = newEmitter(out);
  const Logf log(*em, err);
  for (const auto& line : lines) handleLine(line, *em, log, *client, configuredURL);
}

// {} and null decode to a request whose type is empty, and so unknown. "Health" is unknown too:
// keys match under case folding, but the type's value is compared exactly.
TEST(HandleLine, AnswersEachKindOfLine) {
  struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"{}", "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {"null", "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {R"({"job_id":"j7"})", "{\"type\":\"error\",\"job_id\":\"j7\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {R"({"type":"Health","job_id":"j"})",
       "{\"type\":\"error\",\"job_id\":\"j\",\"stage\":\"protocol\",\"error\":\"unknown type: Health\"}\n"},
      {R"({"type":"<x>"})", "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \\u003cx\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    LoopRun run;
    answerLines(run, {c.line}, FakeHttpClient::reply(200, ""));
    EXPECT_EQ(run.writes.all('o'), c.reply) << c.line;
    // Protocol errors are emitted without a log line, so stderr stays empty.
    EXPECT_EQ(run.writes.all('e'), "") << c.line;
    EXPECT_TRUE(run.sent.empty()) << c.line;
  }
}

// The second line has a readable job_id, but its cleanup has the wrong type; handleLine then
// answers with an empty id, which leaves the key out.
TEST(HandleLine, LinesThatDoNotDecodeNeverCarryTheJobID) {
  for (const char* line : {"[1,2]", R"({"type":"health","job_id":"j","cleanup":"yes"})", "{\"type\":", "\"health\"",
                           R"({"type":"health"} {})"}) {
    LoopRun run;
    answerLines(run, {line}, FakeHttpClient::reply(200, ""));
    const std::string out = run.writes.all('o');
    EXPECT_EQ(out.rfind("{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"bad json: ", 0), 0u) << out;
    EXPECT_EQ(out.find("job_id"), std::string::npos) << out;
  }
}

// The detail is the configured URL with "/health" appended as plain text, hence the double slash;
// the client forms the requested URL itself, with a single one.
TEST(HandleLine, HealthRequestProbesAndLogs) {
  struct {
    HttpOutcome answer;
    const char* reply;
    const char* log;
  } cases[] = {
      {FakeHttpClient::reply(200, ""), "{\"type\":\"health_result\",\"ok\":true,\"detail\":\"http://svc.test/\"}\n",
       "scribelet: health check: ok=true (http://svc.test/)\n"},
      {FakeHttpClient::reply(503, ""),
       "{\"type\":\"health_result\",\"ok\":false,\"detail\":\"no 200 from http://svc.test//health\"}\n",
       "scribelet: health check: ok=false (http://svc.test/)\n"},
  };
  for (const auto& c : cases) {
    LoopRun run;
    answerLines(run, {R"({"TYPE":"health","job_id":"ignored"})"}, c.answer);
    // The reply goes out first, then the log message, then its stderr line, which is why the log
    // text is at index 2.
    ASSERT_EQ(run.writes.writes.size(), 3u);
    EXPECT_EQ(run.writes.writes[0].second, c.reply);
    EXPECT_EQ(run.writes.writes[2].second, c.log);
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_EQ(run.sent[0].request.url, "http://svc.test/health");
  }
}

// Memory running out inside a request: a health probe that throws is a
// failed probe, answered as such; an answer that cannot even be formed is
// lost, and the next line is still answered.
TEST(HandleLine, RunningOutOfMemoryNeverEndsTheLoop) {
  LoopRun run;
  auto fake = std::make_unique<FakeHttpClient>();
  fake->outOfMemory = true;
  auto client = newApiClient("http://svc.test", std::move(fake));
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  auto em = newEmitter(out);
  const Logf log(*em, err);
  // healthy() returns false here instead of throwing, so the usual reply and log line follow.
  EXPECT_NO_THROW(handleLine(R"({"type":"health"})", *em, log, *client, "http://svc.test"));
  EXPECT_EQ(run.writes.all('o'),
            "{\"type\":\"health_result\",\"ok\":false,\"detail\":\"no 200 from http://svc.test/health\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"health check: ok=false (http://svc.test)\"}\n");

  run.writes.writes.clear();
  for (const char* line : {R"({"type":"health"})", R"({"type":"x"})", "{"}) {
    // The count starts when it is set: earlier writes went through this stream, yet 1 hits the
    // next one. It fires once, so each line sets it again.
    out.throwOnWrite = 1;  // the line's first answer cannot be formed
    EXPECT_NO_THROW(handleLine(line, *em, log, *client, "http://svc.test")) << line;
  }
  // A throwing emit also skips the health log line, and handleLine does not try a second answer.
  EXPECT_EQ(run.writes.all('o'), "");
  handleLine(R"({"type":"x","job_id":"next"})", *em, log, *client, "http://svc.test");
  EXPECT_EQ(run.writes.all('o'), "{\"type\":\"error\",\"job_id\":\"next\",\"stage\":\"protocol\",\"error\":\"unknown type: x\"}\n");
}

TEST(RequestLoop, SkipsBlankLinesAndStopsAtAnOverlongLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The first two lines are blank once trimmed and {} gets the one answer. The 40 x's are longer
  // than either size given to the reader, so the loop ends before the last line.
  const std::string input = "\r\n   \t\n{}\r\n" + std::string(40, 'x') + "\n{\"job_id\":\"never\"}\n";
  // These 71 bytes fit in the pipe, so writing them before anything reads does not block.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);

  LoopRun run;
  auto client = newApiClient("http://svc.test", std::make_unique<FakeHttpClient>());
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  auto em = newEmitter(out);
  LineReader in(fds[0], 16, 32);
  runRequestLoop(in, *em, Logf(*em, err), *client, "http://svc.test");
  ::close(fds[0]);
  EXPECT_EQ(run.writes.all('o'), "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n");
}

}  // namespace
}  // namespace scribelet
