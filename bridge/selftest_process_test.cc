// The self-test as a person runs it: the built binary, its report and status.
#include <gtest/gtest.h>

#include "fake_service.h"
#include "process_runner.h"

namespace scribelet {
namespace {

using testing::fakeService;
using testing::processOptions;
using testing::processResult;
using testing::replyWith;
using testing::runScribeletProcess;

processResult selftest(const std::string& url, std::vector<std::string> args, const std::string& dir = "") {
  processOptions options;
  options.apiURL = url;
  options.args = std::move(args);
  options.workingDir = dir;
  options.input = "{\"type\":\"health\"}\n";  // never read in this mode
  return runScribeletProcess(options);
}

TEST(SelftestProcess, PassesWithTheShippedSampleFromTheProjectFolder) {
  fakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(200, R"({"raw_text":"a\nb","cleaned_text":""})"));
  processResult r = selftest(svc.url() + "/", {"--selftest"}, SCRIBELET_SOURCE_DIR);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = "== scribelet selftest ==\nAPI: " + svc.url() + "/\n\n[1/2] GET /health ... ok (200)\n"
                           "[2/2] POST /dictate (testdata/sample.wav) ... ok in ";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  const std::string tail = "ms\n\n  raw_text:     \"a\\nb\"\n  cleaned_text: \"\"\n\nPASS \xE2\x80\x94 API is working.\n";
  ASSERT_GT(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u) << "no start-up probe in this mode";
  EXPECT_EQ(requests[1].body.find("name=\"dictation_options\""), std::string::npos);
}

TEST(SelftestProcess, FailuresReportTheirStepAndExitOne) {
  fakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(422, R"({"error":"not a WAV file","stage":"decode"})"));
  fakeService sick;
  sick.on("GET", "/health", replyWith(503));
  const std::string sample = std::string(SCRIBELET_SOURCE_DIR) + "/testdata/sample.wav";
  struct {
    std::string url;
    std::vector<std::string> args;
    std::string dir;
    std::string tail;
  } cases[] = {
      {sick.url() + "//", {"-selftest", "/nonexistent.wav"}, "", "FAIL (no 200 from " + sick.url() + "///health)\n"},
      {svc.url(), {"--selftest"}, "/", "ok (200)\n[2/2] POST /dictate (testdata/sample.wav) ... FAIL (read testdata/sample.wav: open testdata/sample.wav: No such file or directory)\n"},
      {svc.url(), {"--selftest", sample, "extra"}, "",
       "ok (200)\n[2/2] POST /dictate (" + sample + ") ... FAIL (decode: API returned 422: not a WAV file)\n"},
  };
  for (const auto& c : cases) {
    processResult r = selftest(c.url, c.args, c.dir);
    EXPECT_EQ(r.exitCode, 1) << c.tail;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "== scribelet selftest ==\nAPI: " + c.url + "\n\n[1/2] GET /health ... " + c.tail);
  }
}

}  // namespace
}  // namespace scribelet
