// The self-test as a person runs it: the built binary, its report and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/fake_service.h"
#include "testing/process_runner.h"

namespace scribelet {
namespace {

using testsupport::FakeService;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::runScribeletProcess;
using testsupport::scribeletBinary;

ProcessResult selftest(const std::string& url, std::vector<std::string> args, const std::string& dir = "",
                       const std::string& program = "") {
  ProcessOptions options;
  options.program = program;
  options.apiUrl = url;
  options.args = std::move(args);
  options.workingDir = dir;
  options.input = "{\"type\":\"health\"}\n";  // never read in this mode
  return runScribeletProcess(options);
}

TEST(SelftestProcess, PassesWithTheShippedSampleFromTheProjectFolder) {
  FakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(200, R"({"raw_text":"a\nb","cleaned_text":""})"));
  // The slash added to the URL must come back unchanged in the report's API line, while the
  // requests still reach the scripted paths.
  ProcessResult r = selftest(svc.url() + "/", {"--selftest"}, SCRIBELET_SOURCE_DIR);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // The report is checked as a head and a tail because the elapsed time between them changes from
  // run to run: the head stops at "ok in " and the tail starts at "ms".
  const std::string head = "== scribelet selftest ==\nAPI: " + svc.url() +
                           "/\n\n[1/2] GET /health ... ok (200)\n"
                           "[2/2] POST /dictate (testdata/sample.wav) ... ok in ";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // The JSON reply holds a real line break, which the report must print escaped so that the text
  // stays on one line.
  const std::string tail =
      "ms\n\n  raw_text:     \"a\\nb\"\n  cleaned_text: \"\"\n\nPASS \xE2\x80\x94 API is working.\n";
  // Strictly greater, so at least one character of the time stands between the two parts, and the
  // unsigned subtraction below cannot wrap.
  ASSERT_GT(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u) << "no start-up probe in this mode";
  // The second request is the upload. With no options set, its form must leave the options field
  // out altogether.
  EXPECT_EQ(requests[1].body.find("name=\"dictation_options\""), std::string::npos);
}

TEST(SelftestProcess, FailuresReportTheirStepAndExitOne) {
  FakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(422, R"({"error":"not a WAV file","stage":"decode"})"));
  FakeService sick;
  sick.on("GET", "/health", replyWith(503));
  FakeService portal;
  portal.on("GET", "/health", {});
  portal.on("POST", "/dictate", replyWith(200, "<html>Sign in</html>"));
  const std::string sample = std::string(SCRIBELET_SOURCE_DIR) + "/testdata/sample.wav";
  struct {
    std::string url;
    // The first case stops at the health check, so its missing file is not reported; in the third,
    // the extra argument leaves no trace in the output.
    std::vector<std::string> args;
    std::string dir;
    // What follows "GET /health ... " up to the end of the output. The whole output is compared,
    // so nothing may be printed after the failing step.
    std::string tail;
  } cases[] = {
      {sick.url() + "//", {"-selftest", "/nonexistent.wav"}, "", "FAIL (no 200 from " + sick.url() + "///health)\n"},
      {svc.url(),
       {"--selftest"},
       "/",
       "ok (200)\n[2/2] POST /dictate (testdata/sample.wav) ... FAIL (read testdata/sample.wav: open "
       "testdata/sample.wav: No such file or directory)\n"},
      {svc.url(),
       {"--selftest", sample, "extra"},
       "",
       "ok (200)\n[2/2] POST /dictate (" + sample + ") ... FAIL (decode: API returned 422: not a WAV file)\n"},
      {portal.url(),
       {"--selftest", sample},
       "",
       "ok (200)\n[2/2] POST /dictate (" + sample +
           ") ... FAIL (api: API returned 200 with a reply that is not a JSON object: <html>Sign in</html>)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = selftest(c.url, c.args, c.dir);
    EXPECT_EQ(r.exitCode, 1) << c.tail;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "== scribelet selftest ==\nAPI: " + c.url + "\n\n[1/2] GET /health ... " + c.tail);
  }
}

// The binary laid out as installed under a scratch prefix, with the sample in
// <prefix>/share/scribelet, and a symbolic link to it from another folder.
class InstalledSelftest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run side by side out of each other's folder.
    root = fs::path(::testing::TempDir()) / ("installed_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "prefix/bin");
    fs::create_directories(root / "prefix/share/scribelet");
    fs::create_directories(root / "elsewhere");
    // A copy, not a link: the link made below must resolve to a binary inside the prefix, not to
    // one in the build folder.
    fs::copy_file(scribeletBinary(), root / "prefix/bin/scribelet");
    fs::copy_file(std::string(SCRIBELET_SOURCE_DIR) + "/testdata/sample.wav",
                  root / "prefix/share/scribelet/sample.wav");
    fs::create_symlink(root / "prefix/bin/scribelet", root / "elsewhere/scribelet");
    // Taken last, since canonical() needs the file to exist. It resolves links in the path of the
    // temporary folder, as the report shows the resolved path.
    sample = fs::canonical(root / "prefix/share/scribelet/sample.wav").string();
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
  std::string sample;
};

TEST_F(InstalledSelftest, WithoutALocalSampleUsesTheInstalledOne) {
  FakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(200, R"({"raw_text":"a","cleaned_text":"A."})"));
  const std::string tail = "ms\n\n  raw_text:     \"a\"\n  cleaned_text: \"A.\"\n\nPASS \xE2\x80\x94 API is working.\n";
  struct {
    // "shown" is the sample's path as the report must print it. In the second case the program is
    // started through the link, and no share folder lies next to that link's folder, so the sample
    // is found only by following the link to the prefix.
    std::string program, dir, shown;
  } cases[] = {
      {(root / "prefix/bin/scribelet").string(), "/", sample},
      {(root / "elsewhere/scribelet").string(), (root / "elsewhere").string(), sample},
      // A sample in the working directory still comes first.
      {(root / "prefix/bin/scribelet").string(), SCRIBELET_SOURCE_DIR, "testdata/sample.wav"},
  };
  for (const auto& c : cases) {
    ProcessResult r = selftest(svc.url(), {"--selftest"}, c.dir, c.program);
    EXPECT_EQ(r.exitCode, 0) << c.program << " in " << c.dir << ": " << r.out;
    EXPECT_EQ(r.err, "");
    const std::string head = "== scribelet selftest ==\nAPI: " + svc.url() +
                             "\n\n[1/2] GET /health ... ok (200)\n"
                             "[2/2] POST /dictate (" +
                             c.shown + ") ... ok in ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    ASSERT_GT(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  }
  // A path given is used as it is, even when it is not there.
  ProcessResult r =
      selftest(svc.url(), {"--selftest", "testdata/sample.wav"}, "/", (root / "prefix/bin/scribelet").string());
  // The same binary in the same folder passed above without a path, so the installed sample was
  // there to fall back on and must not be used.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("FAIL (read testdata/sample.wav: open testdata/sample.wav: No such file or directory)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace scribelet
