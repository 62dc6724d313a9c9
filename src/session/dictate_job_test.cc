/*
 * Runs handleDictate on single requests against a fake HTTP client and checks the messages, log
 * lines and form data that come out. The fixture writes a small recording, and run() builds a
 * fresh client, emitter and log for each job. Output and requests collect in writes and sent,
 * which outlive run(), so a test with several jobs clears the one it compares. The two
 * out-of-memory switches must be set before run(), which copies them into the fakes.
 */
#include "session/dictate_job.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "testing/elapsed_text.h"
#include "testing/fake_http.h"
#include "testing/recording_streams.h"

namespace scribelet {
namespace {

using testsupport::FakeHttpClient;

// The fake answers at once, yet the upload can still take a millisecond or
// more on a loaded machine or in a sanitized build: elapsed times read as 0
// here, in the log texts and as the ms key (which 0 leaves out).
using testsupport::zeroElapsed;

// A job run against the fake HTTP layer, with everything it wrote.
class DictateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests in one process share
    // the directory; mkdir then finds it already there.
    dir_ = ::testing::TempDir() + "dictate_job_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    wavPath = dir_ + "/r.wav";
    // The unnamed stream is destroyed at the end of this statement, which closes the file before a
    // job reads it. Its 8 bytes are the count in the upload log lines.
    std::ofstream(wavPath, std::ios::binary) << "RIFFdata";
  }

  void run(InMsg request, std::vector<HttpOutcome> answers = {}) {
    auto fake = std::make_unique<FakeHttpClient>();
    fake->sent = &sent;
    fake->answers.assign(answers.begin(), answers.end());
    fake->outOfMemory = sendRunsOutOfMemory;
    auto client = newApiClient("http://svc.test", std::move(fake));
    testsupport::RecordingStream out(writes, 'o'), err(writes, 'e');
    out.throwOnWrite = outputThrowsOnWrite;
    auto em = newEmitter(out);
    handleDictate(*em, Logf(*em, err), *client, std::move(request));
  }

  std::string dir_, wavPath;
  bool sendRunsOutOfMemory = false;
  int outputThrowsOnWrite = 0;
  testsupport::WriteLog writes;
  std::vector<testsupport::SentRequest> sent;
};

TEST_F(DictateJob, SuccessSendsStatusThenResult) {
  InMsg req;
  req.job_id = "j1";
  req.wav_path = wavPath;
  req.source = "hotkey";
  req.dictation_options = "{\"lang\":\"de\"}";
  run(req, {FakeHttpClient::reply(200, R"({"raw_text":"um hi","cleaned_text":"Hi \"you\".\n","type":"prose","applied":["fillers"]})")});

  // The log message escapes the cleaned text twice: Quoted writes its quote as \" and its newline
  // as \n, then the JSON string escapes those backslashes and quotes again. The result message
  // carries the text itself, escaped once.
  EXPECT_EQ(zeroElapsed(writes.all('o')),
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] uploading 8 bytes to /dictate\"}\n"
            "{\"type\":\"status\",\"job_id\":\"j1\",\"state\":\"sending\",\"source\":\"hotkey\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] dictation_options: {\\\"lang\\\":\\\"de\\\"}\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] ok in 0ms: \\\"Hi \\\\\\\"you\\\\\\\".\\\\n\\\"\"}\n"
            "{\"type\":\"result\",\"job_id\":\"j1\",\"source\":\"hotkey\",\"raw_text\":\"um hi\","
            "\"cleaned_text\":\"Hi \\\"you\\\".\\n\",\"output_type\":\"prose\",\"applied\":[\"fillers\"]}\n");
  EXPECT_EQ(zeroElapsed(writes.all('e')),
            "scribelet: [hotkey] uploading 8 bytes to /dictate\n"
            "scribelet: [hotkey] dictation_options: {\"lang\":\"de\"}\n"
            "scribelet: [hotkey] ok in 0ms: \"Hi \\\"you\\\".\\n\"\n");
  // Each log message is followed by its stderr line before the next message.
  ASSERT_EQ(writes.writes.size(), 8u);
  // Five messages and three stderr lines make the 8 writes; the first three are the upload log
  // message, its stderr line and the status.
  EXPECT_EQ(writes.writes[0].first, 'o');
  EXPECT_EQ(writes.writes[1].first, 'e');
  EXPECT_EQ(writes.writes[2].first, 'o');
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("name=\"dictation_options\"\r\n\r\n{\"lang\":\"de\"}\r\n"), std::string::npos);
  EXPECT_EQ(sent[0].body.find("name=\"cleanup\""), std::string::npos);
  EXPECT_NE(sent[0].body.find("\r\n\r\nRIFFdata\r\n--"), std::string::npos);
}

// The stage comes from the service's reply, and the error text repeats it as a prefix. Without a
// job_id in the request, the messages leave that key out.
TEST_F(DictateJob, UploadFailureLogsThenSendsTheError) {
  InMsg req;
  req.wav_path = wavPath;
  run(req, {FakeHttpClient::reply(500, R"({"error":"boom","stage":"transcribe"})")});
  EXPECT_EQ(zeroElapsed(writes.all('o')),
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] uploading 8 bytes to /dictate\"}\n"
            "{\"type\":\"status\",\"state\":\"sending\",\"source\":\"mic\"}\n"
            "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] FAILED after 0ms: transcribe: API returned 500: boom\"}\n"
            "{\"type\":\"error\",\"source\":\"mic\",\"stage\":\"transcribe\",\"error\":\"transcribe: API returned 500: boom\"}\n");
}

TEST_F(DictateJob, UnreadableFileGivesOneReadErrorAndNothingElse) {
  // An empty path, a missing file and a directory all fail in readWholeFile, which runs before the
  // first log line and the status, so the error is the sole output.
  for (std::string path : {std::string(""), dir_ + "/missing.wav", dir_}) {
    writes.writes.clear();
    InMsg req;
    req.job_id = "j2";
    req.wav_path = path;
    run(req);
    const std::string out = writes.all('o');
    EXPECT_EQ(out.rfind("{\"type\":\"error\",\"job_id\":\"j2\",\"source\":\"mic\",\"stage\":\"read\",\"error\":\"read wav: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // An empty path would be found in any text, so its case looks for the gap it leaves after
    // "open".
    EXPECT_NE(out.find(path.empty() ? "open : " : path), std::string::npos) << out;
    EXPECT_EQ(writes.all('e'), "");
  }
  EXPECT_TRUE(sent.empty());
}

// Memory running out anywhere in a job, once its recording is read: the job
// still ends in exactly one "error", and nothing is thrown to the loop.
TEST_F(DictateJob, RunningOutOfMemoryEndsInOneUploadError) {
  const std::string uploading = "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] uploading 8 bytes to /dictate\"}\n";
  const std::string status = "{\"type\":\"status\",\"job_id\":\"j\",\"state\":\"sending\",\"source\":\"mic\"}\n";
  const std::string error =
      "{\"type\":\"error\",\"job_id\":\"j\",\"source\":\"mic\",\"stage\":\"upload\",\"error\":\"upload: out of memory\"}\n";
  // Without options, a successful job writes to standard output four times: upload log, status, ok
  // log, result. Hence 1, 2 and 4 below. When sending fails, the client returns a failure and
  // runJob answers it normally, with a FAILED line; in the other cases the exception reaches
  // handleDictate, which writes the error because answered is still false.
  struct {
    const char* name;
    bool inSend;
    int throwingWrite;  // on standard output, counted from 1
    std::string out;
  } cases[] = {
      {"sending", true, 0,
       uploading + status + "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] FAILED after 0ms: upload: out of memory\"}\n" +
           error},
      {"the first log line", false, 1, error},
      {"the status line", false, 2, uploading + error},
      {"the result line", false, 4,
       uploading + status + "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[mic] ok in 0ms: \\\"\\\"\"}\n" + error},
  };
  for (const auto& c : cases) {
    writes.writes.clear();
    sendRunsOutOfMemory = c.inSend;
    outputThrowsOnWrite = c.throwingWrite;
    InMsg req;
    req.job_id = "j";
    req.wav_path = wavPath;
    EXPECT_NO_THROW(run(req)) << c.name;
    EXPECT_EQ(zeroElapsed(writes.all('o')), c.out) << c.name;
  }
}

// A single space is not empty, so it is kept instead of "mic". The empty 200 body still counts as
// success, with the unset fields left out of the result.
TEST_F(DictateJob, SourceIsReplacedOnlyWhenEmpty) {
  InMsg req;
  req.wav_path = wavPath;
  req.source = " ";
  run(req, {FakeHttpClient::reply(200, "")});
  EXPECT_NE(writes.all('e').find("scribelet: [ ] uploading"), std::string::npos);
  EXPECT_NE(zeroElapsed(writes.all('o')).find("{\"type\":\"result\",\"source\":\" \"}\n"), std::string::npos);
}

// Unset and true give the same form, since value_or(true) merges them; false alone adds the part.
TEST_F(DictateJob, CleanupFlagReachesTheForm) {
  struct {
    std::optional<bool> cleanup;
    bool partSent;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    // Otherwise sent[0] would still be the first round's request.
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
