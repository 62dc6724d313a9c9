// The sidecar when its host stops reading standard output: by default the
// next write ends it by SIGPIPE, also right after libcurl has had the signal
// ignored for a call; a host that ignores SIGPIPE itself gets a sidecar that
// drops its stdout lines and goes on working. Standard error is only a copy
// of the log: a host that closes it, or never gives one, loses nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using namespace std::chrono_literals;
using testsupport::dictateLine;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::InteractiveProcess;
using testsupport::jsonLinesOf;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::runScribeletProcess;
using testsupport::ScriptedReply;
using testsupport::writeRecording;

// The input holds a health request that must go unread. Had the process lived past its ready line,
// a second GET /health would show in the count, so exactly one request proves it ended before the
// loop.
TEST(ClosedOutput, StdoutClosedFromTheStartEndsTheProcessAtReady) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  ProcessOptions options;
  options.apiUrl = svc.url();
  options.input = "{\"type\":\"health\"}\n";
  options.closeStdoutEarly = true;
  ProcessResult r = runScribeletProcess(options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGPIPE);
  EXPECT_EQ(r.err, "") << "it ends at the ready line, before its log line";
  EXPECT_EQ(svc.requests().size(), 1u) << "the start-up probe ran first";
}

TEST(ClosedOutput, StdoutClosedDuringAnUploadEndsTheProcessAfterIt) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  ScriptedReply slow = replyWith(200, R"({"cleaned_text":"done"})");
  // The delay holds the reply back while the test reads the status line and closes the pipe.
  // Without it the result could be written before the close, and no later write would be left to
  // raise the signal.
  slow.delay = 300ms;
  svc.on("POST", "/dictate", slow);
  const std::string wav = writeRecording("closed_upload", "RIFF");
  ProcessOptions options;
  options.apiUrl = svc.url();
  InteractiveProcess sidecar(options);
  const std::string dictate = dictateLine(wav);
  // dictateLine ends its text with a line feed, which is cut off here because writeLine takes a
  // line without one.
  sidecar.writeLine(dictate.substr(0, dictate.size() - 1));
  // Waiting for the status line puts the close after the sidecar has taken up the dictation. If a
  // line does not come in time, value_or gives a text that fails the check below instead of
  // throwing.
  for (int i = 0; i < 4; ++i) {  // ready, its log line, the upload's log line, status
    const std::string line = sidecar.readLine(10s).value_or("(nothing)");
    if (i == 3) {
      EXPECT_EQ(line.rfind("{\"type\":\"status\"", 0), 0u) << line;
    }
  }
  sidecar.closeOutput();
  ProcessResult r = sidecar.wait(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGPIPE);
  EXPECT_NE(r.err.find("[mic] uploading 4 bytes to /dictate\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ok in"), std::string::npos) << "its log message on stdout came first and ended it";
  EXPECT_EQ(svc.requests().size(), 2u) << "the upload went out";
}

TEST(ClosedOutput, WithSigpipeIgnoredStdoutLinesAreDroppedAndTheLoopGoesOn) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"done"})"));
  const std::string wav = writeRecording("closed_ignored", "RIFF");
  ProcessOptions options;
  options.apiUrl = svc.url();
  // Five requests, but two never reach the service: the missing recording fails when it is read,
  // and "next" is an unknown type. With the start-up probe that makes the four requests counted at
  // the end.
  options.input = "{\"type\":\"health\"}\n" + dictateLine(wav) + dictateLine("/nonexistent.wav") +
                  "{\"type\":\"next\"}\n{\"type\":\"health\"}\n";
  options.closeStdoutEarly = true;
  options.brokenPipeIgnored = true;
  ProcessResult r = runScribeletProcess(options);
  expectCleanExit(r);

  // Every log line still reaches standard error, in order.
  const std::string health = "scribelet: health check: ok=true (" + svc.url() + ")\n";
  // The expected text is split around the upload's duration, which varies: head stops just before
  // the number and tail resumes at "ms". The bytes \xE2\x80\x94 are a dash in UTF-8.
  const std::string head = "scribelet: ready \xE2\x80\x94 api=" + svc.url() + " healthy=true\n" + health +
                           "scribelet: [mic] uploading 4 bytes to /dictate\nscribelet: [mic] ok in ";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  const std::string tail = "ms: \"done\"\n" + health;
  // This must hold before the substr below: were err shorter than tail, the unsigned subtraction
  // would wrap and substr would throw. It also keeps head and tail from matching overlapping text.
  ASSERT_GT(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_EQ(svc.requests().size(), 4u) << "start-up probe, health, upload, health";
}

// The replies to a health request, a dictation and an unknown request, in
// order, by their types.
std::vector<std::string> replyTypes(const std::string& out) {
  std::vector<std::string> types;
  for (const auto& m : jsonLinesOf(out)) {
    // The type and the text are joined by a space even when there is no text, so a ready message
    // gives "ready " and a result gives "result done".
    if (m.value("type", "") != "log") types.push_back(m.value("type", "") + " " + m.value("cleaned_text", ""));
  }
  return types;
}

TEST(ClosedOutput, WithoutStandardErrorEveryRequestIsStillAnswered) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"done"})"));
  const std::string wav = writeRecording("closed_stderr", "RIFF");
  const std::vector<std::string> expected = {"ready ",      "health_result ", "status ",
                                             "result done", "error ",         "health_result "};
  // The two cases fail differently. With the host's end closed, writes to descriptor 2 hit a
  // broken pipe. With no descriptor 2 at all, POSIX gives the lowest free number to the next file
  // or socket opened, which could then receive log text.
  struct {
    const char* name;
    bool closedByTheHost;
  } cases[] = {{"the host closed its end", true}, {"started without descriptor 2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.apiUrl = svc.url();
    options.input = "{\"type\":\"health\"}\n" + dictateLine(wav) + "{\"type\":\"next\"}\n{\"type\":\"health\"}\n";
    options.closeStderrEarly = c.closedByTheHost;
    options.startWithoutStderr = !c.closedByTheHost;
    ProcessResult r = runScribeletProcess(options);
    expectCleanExit(r);
    EXPECT_EQ(replyTypes(r.out), expected) << r.out;
  }
}

TEST(ClosedOutput, StandardErrorClosedDuringAnUploadLosesNothing) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  ScriptedReply slow = replyWith(200, R"({"cleaned_text":"done"})");
  // Keeps the upload pending while standard error is closed, so the log line that reports its end
  // is written after the close.
  slow.delay = 300ms;
  svc.on("POST", "/dictate", slow);
  const std::string wav = writeRecording("closed_stderr_upload", "RIFF");
  ProcessOptions options;
  options.apiUrl = svc.url();
  InteractiveProcess sidecar(options);
  const std::string dictate = dictateLine(wav);
  sidecar.writeLine(dictate.substr(0, dictate.size() - 1));
  std::string out;
  // These lines are kept because wait() returns just the output that follows them; the check at
  // the end joins the two parts.
  for (int i = 0; i < 4; ++i) out += sidecar.readLine(10s).value_or("(nothing)") + "\n";  // up to "status"
  sidecar.closeErrorOutput();
  sidecar.writeLine("{\"type\":\"health\"}");
  ProcessResult r = sidecar.wait(10s);
  expectCleanExit(r);
  EXPECT_EQ(replyTypes(out + r.out), (std::vector<std::string>{"ready ", "status ", "result done", "health_result "}))
      << out + r.out;
}

}  // namespace
}  // namespace scribelet
