#include "session/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/recording_streams.h"

namespace scribelet {
namespace {

using testsupport::FakeHttpClient;

using namespace std::chrono_literals;

struct LoopRun {
  testsupport::WriteLog writes;
  std::vector<testsupport::SentRequest> sent;
};

// Answers each line with a service that answers every request with `answer`.
void answerLines(LoopRun& run, const std::vector<std::string>& lines, HttpResult answer,
                 const std::string& configuredUrl = "http://svc.test/") {
  auto fake = std::make_unique<FakeHttpClient>();
  fake->sent = &run.sent;
  fake->answers.push_back(answer);
  auto client = newApiClient(configuredUrl, std::move(fake));
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  Emitter em(out);
  Session session(em, Logf(em, err), *client, ShownUrl(configuredUrl));
  for (const auto& line : lines) session.handleLine(line);
}

// The first message: the service's health as probed once, and the
// configured URL with its password hidden.
TEST(AnnounceReady, SaysHealthAndTheShownUrl) {
  struct {
    HttpResult answer;
    const char* out;
    const char* err;
  } cases[] = {
      {FakeHttpClient::reply(200, ""),
       "{\"type\":\"ready\",\"api_url\":\"http://u:xxxxx@svc.test/\",\"healthy\":true}\n"
       "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"ready \xE2\x80\x94 api=http://u:xxxxx@svc.test/ "
       "healthy=true\"}\n",
       "scribelet: ready \xE2\x80\x94 api=http://u:xxxxx@svc.test/ healthy=true\n"},
      {FakeHttpClient::failure(HttpErrorKind::transport, "refused"),
       "{\"type\":\"ready\",\"api_url\":\"http://u:xxxxx@svc.test/\",\"healthy\":false}\n"
       "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"ready \xE2\x80\x94 api=http://u:xxxxx@svc.test/ "
       "healthy=false\"}\n",
       "scribelet: ready \xE2\x80\x94 api=http://u:xxxxx@svc.test/ healthy=false\n"},
  };
  for (const auto& c : cases) {
    LoopRun run;
    auto fake = std::make_unique<FakeHttpClient>();
    fake->sent = &run.sent;
    fake->answers.push_back(c.answer);
    auto client = newApiClient("http://u:pw@svc.test/", std::move(fake));
    testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
    Emitter em(out);
    Session(em, Logf(em, err), *client, ShownUrl("http://u:pw@svc.test/")).announceReady();
    EXPECT_EQ(run.writes.all('o'), c.out);
    EXPECT_EQ(run.writes.all('e'), c.err);
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_EQ(run.sent[0].request.url, "http://u:pw@svc.test/health");
  }
}

TEST(HandleLine, AnswersEachKindOfLine) {
  struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"{}", "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {"null", "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {R"({"job_id":"j7"})",
       "{\"type\":\"error\",\"job_id\":\"j7\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {R"({"type":"Health","job_id":"j"})",
       "{\"type\":\"error\",\"job_id\":\"j\",\"stage\":\"protocol\",\"error\":\"unknown type: Health\"}\n"},
      {R"({"type":"<x>"})",
       "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \\u003cx\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    LoopRun run;
    answerLines(run, {c.line}, FakeHttpClient::reply(200, ""));
    EXPECT_EQ(run.writes.all('o'), c.reply) << c.line;
    EXPECT_EQ(run.writes.all('e'), "") << c.line;
    EXPECT_TRUE(run.sent.empty()) << c.line;
  }
}

TEST(HandleLine, LinesThatDoNotDecodeNeverCarryTheJobId) {
  for (const char* line : {"[1,2]", R"({"type":"health","job_id":"j","cleanup":"yes"})", "{\"type\":", "\"health\"",
                           R"({"type":"health"} {})"}) {
    LoopRun run;
    answerLines(run, {line}, FakeHttpClient::reply(200, ""));
    const std::string out = run.writes.all('o');
    EXPECT_EQ(out.rfind("{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"bad json: ", 0), 0u) << out;
    EXPECT_EQ(out.find("job_id"), std::string::npos) << out;
  }
}

// A line that decodes says whether it asks for facts, and nothing was sent
// for it; a line that does not decode says nothing trustworthy.
TEST(HandleLine, ProtocolErrorsStateFactsOnlyWhenTheLineDecodedAndAskedForThem) {
  struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {R"({"type":"x","job_id":"j","facts":true})",
       "{\"type\":\"error\",\"job_id\":\"j\",\"stage\":\"protocol\",\"error\":\"unknown type: x\","
       "\"origin\":\"sidecar\",\"sent\":false}\n"},
      {R"({"type":"x","job_id":"j","facts":false})",
       "{\"type\":\"error\",\"job_id\":\"j\",\"stage\":\"protocol\",\"error\":\"unknown type: x\"}\n"},
      {R"({"type":"x","job_id":"j","facts":null})",
       "{\"type\":\"error\",\"job_id\":\"j\",\"stage\":\"protocol\",\"error\":\"unknown type: x\"}\n"},
      {R"({"type":"dictate","job_id":"j","facts":"yes"})",
       "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"bad json: \\\"facts\\\" must be true, false or "
       "null, not a string\"}\n"},
      {R"({"type":"dictate","facts":true,"cleanup":1})",
       "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"bad json: \\\"cleanup\\\" must be true, false or "
       "null, not a number\"}\n"},
  };
  for (const auto& c : cases) {
    LoopRun run;
    answerLines(run, {c.line}, FakeHttpClient::reply(200, ""));
    EXPECT_EQ(run.writes.all('o'), c.reply) << c.line;
    EXPECT_TRUE(run.sent.empty()) << c.line;
  }
}

TEST(HandleLine, HealthRequestProbesAndLogs) {
  struct {
    HttpResult answer;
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
  Emitter em(out);
  Session session(em, Logf(em, err), *client, ShownUrl("http://svc.test"));
  EXPECT_NO_THROW(session.handleLine(R"({"type":"health"})"));
  EXPECT_EQ(run.writes.all('o'),
            "{\"type\":\"health_result\",\"ok\":false,\"detail\":\"no 200 from http://svc.test/health\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"health check: ok=false (http://svc.test)\"}\n");

  run.writes.writes.clear();
  for (const char* line : {R"({"type":"health"})", R"({"type":"x"})", "{"}) {
    out.throwOnWrite = 1;  // the line's first answer cannot be formed
    EXPECT_NO_THROW(session.handleLine(line)) << line;
  }
  EXPECT_EQ(run.writes.all('o'), "");
  session.handleLine(R"({"type":"x","job_id":"next"})");
  EXPECT_EQ(run.writes.all('o'),
            "{\"type\":\"error\",\"job_id\":\"next\",\"stage\":\"protocol\",\"error\":\"unknown type: x\"}\n");
}

TEST(SessionRun, SkipsBlankLinesAndStopsAtAnOverlongLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "\r\n   \t\n{}\r\n" + std::string(40, 'x') + "\n{\"job_id\":\"never\"}\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);

  LoopRun run;
  auto client = newApiClient("http://svc.test", std::make_unique<FakeHttpClient>());
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  Emitter em(out);
  LineReader in(fds[0], 16, 32);
  Session(em, Logf(em, err), *client, ShownUrl("http://svc.test")).run(in);
  ::close(fds[0]);
  EXPECT_EQ(run.writes.all('o'), "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n");
}

// A service client whose one kept connection goes stale at a set time.
class StaleConnectionHttp final : public HttpClient {
 public:
  HttpResult send(const HttpRequest&) override { return FakeHttpClient::reply(200, "{}"); }
  std::optional<std::chrono::steady_clock::time_point> idleExpiry() const override { return expiry; }
  void closeIdleConnections() override {
    ++closed;
    expiry.reset();
    if (onClose) onClose();
  }
  std::optional<std::chrono::steady_clock::time_point> expiry;
  int closed = 0;
  std::function<void()> onClose;
};

// While the loop waits for a line, a connection that goes stale is closed
// on time, and a line that comes after that is still answered.
TEST(SessionRun, ClosesStaleConnectionsWhileWaitingForALine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> inputEnded{false};
  auto endInput = [&](const char* last) {
    if (inputEnded.exchange(true)) return;
    (void)!::write(fds[1], last, std::strlen(last));
    ::close(fds[1]);
  };
  auto http = std::make_unique<StaleConnectionHttp>();
  StaleConnectionHttp& stale = *http;
  stale.expiry = std::chrono::steady_clock::now() + 20ms;
  stale.onClose = [&] { endInput("{\"type\":\"x\"}\n"); };
  // Should the loop never wake, its input ends after a while all the same.
  std::thread guard([&] {
    for (int i = 0; i < 500 && !inputEnded; ++i) std::this_thread::sleep_for(10ms);
    endInput("");
  });

  LoopRun run;
  auto client = newApiClient("http://svc.test", std::move(http));
  testsupport::RecordingStream out(run.writes, 'o'), err(run.writes, 'e');
  Emitter em(out);
  LineReader in(fds[0]);
  Session(em, Logf(em, err), *client, ShownUrl("http://svc.test")).run(in);
  guard.join();
  ::close(fds[0]);
  EXPECT_EQ(stale.closed, 1);
  EXPECT_EQ(run.writes.all('o'), "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: x\"}\n");
}

// A job run against the fake HTTP layer, with everything it wrote.
class HandleDictate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "session_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    wavPath = dir_ + "/r.wav";
    std::ofstream(wavPath, std::ios::binary) << "RIFFdata";
  }

  void run(InMsg request, std::vector<HttpResult> answers = {}) {
    auto fake = std::make_unique<FakeHttpClient>();
    fake->sent = &sent;
    fake->answers.assign(answers.begin(), answers.end());
    fake->outOfMemory = sendRunsOutOfMemory;
    auto client = newApiClient("http://svc.test", std::move(fake));
    testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
    out.throwOnWrite = outputThrowsOnWrite;
    Emitter em(out);
    // Every upload takes 7 ms.
    Session(em, Logf(em, err), *client, ShownUrl("http://svc.test"), testsupport::steppingClock(7ms))
        .handleDictate(std::move(request));
  }

  std::string dir_, wavPath;
  bool sendRunsOutOfMemory = false;
  int outputThrowsOnWrite = 0;
  testsupport::WriteLog writes;
  std::vector<testsupport::SentRequest> sent;
};
TEST_F(HandleDictate, SuccessSendsStatusThenResult) {
  InMsg req;
  req.job_id = "j1";
  req.wav_path = wavPath;
  req.source = "hotkey";
  req.dictation_options = "{\"lang\":\"de\"}";
  run(req, {FakeHttpClient::reply(
               200, R"({"raw_text":"um hi","cleaned_text":"Hi \"you\".\n","type":"prose","applied":["fillers"]})")});

  EXPECT_EQ(
      writes.all('o'),
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] uploading 8 bytes to /dictate\"}\n"
      "{\"type\":\"status\",\"job_id\":\"j1\",\"state\":\"sending\",\"source\":\"hotkey\"}\n"
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] dictation_options: {\\\"lang\\\":\\\"de\\\"}\"}\n"
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] ok in 7ms: \\\"Hi \\\\\\\"you\\\\\\\".\\\\n\\\"\"}\n"
      "{\"type\":\"result\",\"job_id\":\"j1\",\"source\":\"hotkey\",\"raw_text\":\"um hi\","
      "\"cleaned_text\":\"Hi \\\"you\\\".\\n\",\"output_type\":\"prose\",\"applied\":[\"fillers\"],\"ms\":7}\n");
  EXPECT_EQ(writes.all('e'),
            "scribelet: [hotkey] uploading 8 bytes to /dictate\n"
            "scribelet: [hotkey] dictation_options: {\"lang\":\"de\"}\n"
            "scribelet: [hotkey] ok in 7ms: \"Hi \\\"you\\\".\\n\"\n");
  // Each log message is followed by its stderr line before the next message.
  ASSERT_EQ(writes.writes.size(), 8u);
  EXPECT_EQ(writes.writes[0].first, 'o');
  EXPECT_EQ(writes.writes[1].first, 'e');
  EXPECT_EQ(writes.writes[2].first, 'o');
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("name=\"dictation_options\"\r\n\r\n{\"lang\":\"de\"}\r\n"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("name=\"cleanup\""), std::string::npos);
  EXPECT_NE(sent[0].body.find("\r\n\r\nRIFFdata\r\n--"), std::string::npos);
}

TEST_F(HandleDictate, UploadFailureLogsThenSendsTheError) {
  InMsg req;
  req.wav_path = wavPath;
  run(req, {FakeHttpClient::reply(500, R"({"error":"boom","stage":"transcribe"})")});
  EXPECT_EQ(
      writes.all('o'),
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] uploading 8 bytes to /dictate\"}\n"
      "{\"type\":\"status\",\"state\":\"sending\",\"source\":\"mic\"}\n"
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] FAILED after 7ms: transcribe: API returned 500: boom\"}\n"
      "{\"type\":\"error\",\"source\":\"mic\",\"ms\":7,\"stage\":\"transcribe\",\"error\":\"transcribe: API returned "
      "500: boom\"}\n");
}

TEST_F(HandleDictate, UnreadableFileGivesOneReadErrorAndNothingElse) {
  for (std::string path : {std::string(""), dir_ + "/missing.wav", dir_}) {
    writes.writes.clear();
    InMsg req;
    req.job_id = "j2";
    req.wav_path = path;
    run(req);
    const std::string out = writes.all('o');
    EXPECT_EQ(
        out.rfind("{\"type\":\"error\",\"job_id\":\"j2\",\"source\":\"mic\",\"stage\":\"read\",\"error\":\"read wav: ",
                  0),
        0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(path.empty() ? "open : " : path), std::string::npos) << out;
    EXPECT_EQ(writes.all('e'), "");
  }
  EXPECT_TRUE(sent.empty());
}

// Memory running out anywhere in a job, once its recording is read: the job
// still ends in exactly one "error", and nothing is thrown to the loop.
TEST_F(HandleDictate, RunningOutOfMemoryEndsInOneUploadError) {
  const std::string uploading =
      "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] uploading 8 bytes to /dictate\"}\n";
  const std::string status = "{\"type\":\"status\",\"job_id\":\"j\",\"state\":\"sending\",\"source\":\"mic\"}\n";
  const std::string error =
      "{\"type\":\"error\",\"job_id\":\"j\",\"source\":\"mic\",\"stage\":\"upload\",\"error\":\"upload: out of "
      "memory\"}\n";
  struct {
    const char* name;
    bool inSend;
    int throwingWrite;  // on standard output, counted from 1
    std::string out;
    bool sent;  // with facts asked for: the upload had begun
  } cases[] = {
      {"sending", true, 0,
       uploading + status +
           "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] FAILED after 7ms: upload: out of memory\"}\n" +
           "{\"type\":\"error\",\"job_id\":\"j\",\"source\":\"mic\",\"ms\":7,\"stage\":\"upload\",\"error\":\"upload: "
           "out of memory\"}\n",
       true},
      {"the first log line", false, 1, error, false},
      {"the status line", false, 2, uploading + error, false},
      {"the result line", false, 4,
       uploading + status + "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] ok in 7ms: \\\"\\\"\"}\n" + error,
       true},
  };
  for (const auto& c : cases) {
    for (const bool facts : {false, true}) {
      writes.writes.clear();
      sendRunsOutOfMemory = c.inSend;
      outputThrowsOnWrite = c.throwingWrite;
      InMsg req;
      req.job_id = "j";
      req.wav_path = wavPath;
      if (facts) req.facts = true;
      EXPECT_NO_THROW(run(req)) << c.name;
      const std::string stated = std::string(",\"origin\":\"sidecar\",\"sent\":") + (c.sent ? "true" : "false");
      EXPECT_EQ(writes.all('o'), facts ? c.out.substr(0, c.out.size() - 2) + stated + "}\n" : c.out) << c.name;
    }
  }
}

// With "facts": true every error of the dictation states its facts after
// "error"; without it, and in every other message, nothing changes.
TEST_F(HandleDictate, ErrorsStateTheirFactsWhenAsked) {
  const HttpResult connectTimeOut = FakeHttpClient::failure(
      HttpErrorKind::transport, "Failed to connect to 10.0.0.1 port 80 after 10002 ms: Timeout was reached", false);
  struct {
    const char* name;
    HttpResult answer;
    std::string facts;  // what the terminal message gains before its "}"
  } cases[] = {
      {"a connect time-out", connectTimeOut, ",\"origin\":\"sidecar\",\"sent\":false"},
      {"no reply after the request was written", FakeHttpClient::failure(HttpErrorKind::transport, "reset", true),
       ",\"origin\":\"sidecar\",\"sent\":true"},
      {"the service named the stage", FakeHttpClient::reply(500, R"({"error":"boom","stage":"transcribe"})"),
       ",\"origin\":\"service\",\"sent\":true,\"http_status\":500"},
      {"the service named no stage", FakeHttpClient::reply(503, ""),
       ",\"origin\":\"sidecar\",\"sent\":true,\"http_status\":503"},
      {"a result", FakeHttpClient::reply(200, R"({"cleaned_text":"Hi."})"), ""},
  };
  for (const auto& c : cases) {
    std::string out[3];  // facts absent, false, true
    const std::optional<bool> asked[3] = {std::nullopt, false, true};
    for (int i = 0; i < 3; ++i) {
      writes.writes.clear();
      InMsg req;
      req.job_id = "j";
      req.wav_path = wavPath;
      req.facts = asked[i];
      run(req, {c.answer});
      out[i] = writes.all('o');
    }
    EXPECT_EQ(out[1], out[0]) << c.name;
    ASSERT_GE(out[0].size(), 2u);
    EXPECT_EQ(out[2], out[0].substr(0, out[0].size() - 2) + c.facts + "}\n") << c.name;
  }
  EXPECT_EQ(writes.all('o'),
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] uploading 8 bytes to /dictate\"}\n"
            "{\"type\":\"status\",\"job_id\":\"j\",\"state\":\"sending\",\"source\":\"mic\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] ok in 7ms: \\\"Hi.\\\"\"}\n"
            "{\"type\":\"result\",\"job_id\":\"j\",\"source\":\"mic\",\"cleaned_text\":\"Hi.\",\"ms\":7}\n");

  // The file cannot be read: nothing was sent.
  writes.writes.clear();
  InMsg unreadable;
  unreadable.job_id = "j";
  unreadable.wav_path = dir_ + "/missing.wav";
  unreadable.facts = true;
  run(unreadable);
  const std::string out = writes.all('o');
  EXPECT_EQ(
      out.rfind("{\"type\":\"error\",\"job_id\":\"j\",\"source\":\"mic\",\"stage\":\"read\",\"error\":\"read wav: ", 0),
      0u)
      << out;
  EXPECT_NE(out.find("missing.wav: No such file or directory\",\"origin\":\"sidecar\",\"sent\":false}\n"),
            std::string::npos)
      << out;
}

TEST_F(HandleDictate, SourceIsReplacedOnlyWhenEmpty) {
  InMsg req;
  req.wav_path = wavPath;
  req.source = " ";
  run(req, {FakeHttpClient::reply(200, "{}")});
  EXPECT_NE(writes.all('e').find("scribelet: [ ] uploading"), std::string::npos);
  EXPECT_NE(writes.all('o').find("{\"type\":\"result\",\"source\":\" \",\"ms\":7}\n"), std::string::npos);
}

TEST_F(HandleDictate, CleanupFlagReachesTheForm) {
  struct {
    std::optional<bool> cleanup;
    bool partSent;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    sent.clear();
    InMsg req;
    req.wav_path = wavPath;
    req.cleanup = c.cleanup;
    run(req);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.find("name=\"cleanup\"\r\n\r\nfalse\r\n") != std::string::npos, c.partSent);
  }
}

}  // namespace
}  // namespace scribelet
