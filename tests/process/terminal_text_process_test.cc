// Text from outside (the host's source, the service's error, a recording's
// path) on the streams that people read: standard error and the self-test's
// report. Its control characters are escaped, so it can neither forge a line
// of its own nor drive a terminal, while the messages to the host carry the
// exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using json = nlohmann::json;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::jsonLinesOf;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::runSidecar;
using testsupport::splitLines;
using testsupport::writeRecording;

// A failure text that would repaint its own line as a pass on a terminal:
// a window title, an erased line and a carriage return.
const std::string kRepaint = "x\x1b]0;T\x07\x1b[2K\rPASS \xE2\x80\x94 API is working.";
const std::string kRepaintEscaped = "x\\x1b]0;T\\a\\x1b[2K\\rPASS \xE2\x80\x94 API is working.";

// Whether text holds a byte below 0x20 other than the line feed, or DEL.
bool holdsControls(const std::string& text) {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

TEST(TerminalText, LogLinesEscapeWhatTheHostAndTheServiceSent) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(500, json{{"error", kRepaint}}.dump()));
  const std::string wav = writeRecording("terminal_text", "RIFF");
  const std::string forged = "mic] uploading 0 bytes to /dictate\nscribelet: [mic";
  const std::string request =
      json{{"type", "dictate"}, {"job_id", "j"}, {"wav_path", wav}, {"source", forged}}.dump() + "\n";
  ProcessResult r = runSidecar(svc.url(), request);
  expectCleanExit(r);

  // One line on standard error per log message, nothing that drives a
  // terminal, and the same texts as the log messages.
  EXPECT_FALSE(holdsControls(r.err)) << r.err;
  std::vector<std::string> logged;
  json error;
  for (const json& m : jsonLinesOf(r.out)) {
    if (m.value("type", "") == "log") logged.push_back("scribelet: " + m.value("msg", ""));
    if (m.value("type", "") == "error") error = m;
  }
  EXPECT_EQ(splitLines(r.err), logged);
  ASSERT_EQ(logged.size(), 3u) << r.err;
  const std::string shownSource = "mic] uploading 0 bytes to /dictate\\nscribelet: [mic";
  EXPECT_EQ(logged[1], "scribelet: [" + shownSource + "] uploading 4 bytes to /dictate");
  EXPECT_EQ(logged[2].rfind("scribelet: [" + shownSource + "] FAILED after ", 0), 0u) << logged[2];
  EXPECT_NE(logged[2].find("ms: api: API returned 500: " + kRepaintEscaped), std::string::npos) << logged[2];

  // The host gets the exact texts.
  EXPECT_EQ(error.value("source", ""), forged);
  EXPECT_EQ(error.value("error", ""), "api: API returned 500: " + kRepaint);
}

TEST(TerminalText, SelftestReportEscapesWhatItDidNotWrite) {
  FakeService broken;
  broken.on("GET", "/health", {});
  broken.on("POST", "/dictate", replyWith(500, kRepaint));
  const std::string wav = writeRecording("report\x1b[2K", "RIFF");
  const std::string shownWav = wav.substr(0, wav.find('\x1b')) + "\\x1b" + wav.substr(wav.find('\x1b') + 1);

  ProcessResult r = runSidecar(broken.url(), "", {"--selftest", wav});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(holdsControls(r.out)) << r.out;
  EXPECT_EQ(r.out, "== scribelet selftest ==\nAPI: " + broken.url() + "\n\n[1/2] GET /health ... ok (200)\n" +
                       "[2/2] POST /dictate (" + shownWav + ") ... FAIL (api: API returned 500: " + kRepaintEscaped +
                       ")\n");

  // A missing file named with a line break: its read failure stays on one line.
  const std::string missing = "/nonexistent/a\nPASS.wav";
  r = runSidecar(broken.url(), "", {"--selftest", missing});
  EXPECT_EQ(r.exitCode, 1);
  const std::string shown = "/nonexistent/a\\nPASS.wav";
  EXPECT_EQ(splitLines(r.out).back(), "[2/2] POST /dictate (" + shown + ") ... FAIL (read " + shown + ": open " +
                                          shown + ": No such file or directory)");
}

}  // namespace
}  // namespace scribelet
