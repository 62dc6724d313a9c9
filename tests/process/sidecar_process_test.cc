// The sidecar as the host sees it: the built binary, its standard streams and
// exit status, against the fake service on 127.0.0.1. Whole exchanges that
// read better as data are in tests/transcripts/; here are the tables of
// start-up variants, the line limit, timing and credentials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "testing/closed_port.h"
#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"
#include "version.h"

namespace scribelet {
namespace {

using testsupport::closedPort;
using testsupport::dictateLine;
using testsupport::FakeService;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::runScribeletProcess;
using testsupport::runSidecar;
using testsupport::ScriptedReply;
using testsupport::splitLines;
using testsupport::writeRecording;

const char kNotSet[] =
    "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
    "(or set the env var for standalone runs)\n";

TEST(Startup, RefusesToRunWithoutAConfiguredUrl) {
  struct {
    std::optional<std::string> url;
    std::vector<std::string> args;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n", {}},
      {"\xC2\xA0\xE3\x80\x80", {}},
      {std::nullopt, {"--selftest"}},
      {"  ", {"-selftest", "x.wav"}},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.apiUrl = c.url;
    options.args = c.args;
    options.input = "{\"type\":\"health\"}\n";
    ProcessResult r = runScribeletProcess(options);
    EXPECT_EQ(r.exitCode, 2) << c.url.value_or("(unset)");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotSet);
  }
}

TEST(Startup, VersionFromTheBinaryWithoutAUrl) {
  ProcessOptions options;
  options.args = {"--version"};
  options.input = "{\"type\":\"health\"}\n";  // never read
  ProcessResult r = runScribeletProcess(options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("scribelet ") + SCRIBELET_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

// Their text is all that --version and --help do: when it cannot be
// written, they exit 1.
TEST(Startup, VersionAndHelpFailWhenTheirTextCannotBeWritten) {
  for (const std::string arg : {"--version", "--help", "-h"}) {
    SCOPED_TRACE(arg);
    ProcessOptions full;
    full.args = {arg};
    full.stdoutFile = "/dev/full";  // every write fails: no space left
    if (::access(full.stdoutFile.c_str(), W_OK) == 0) {
      ProcessResult r = runScribeletProcess(full);
      EXPECT_EQ(r.exitCode, 1) << "to " << full.stdoutFile;
      EXPECT_EQ(r.termSignal, 0);
    }
    ProcessOptions closed;
    closed.args = {arg};
    closed.closeStdoutEarly = true;
    closed.brokenPipeIgnored = true;  // the write fails rather than ending the process
    ProcessResult r = runScribeletProcess(closed);
    EXPECT_EQ(r.exitCode, 1) << "to a closed pipe";
    ProcessOptions fine;
    fine.args = {arg};
    EXPECT_EQ(runScribeletProcess(fine).exitCode, 0);
  }
}

TEST(Startup, OnlyTheExactFirstArgumentSelectsTheSelftest) {
  FakeService svc;
  svc.on("GET", "/health", {});
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--SELFTEST"}, {"--selftest=x"}, {"selftest"}, {"x", "--selftest"}}) {
    ProcessResult r = runSidecar(svc.url(), "", args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out.rfind("{\"type\":\"ready\"", 0), 0u) << args[0];
  }
}

TEST(RequestLoop, LineLimitIsOneMebibyteWithItsLineFeed) {
  FakeService svc;
  svc.on("GET", "/health", {});
  auto requestOfLength = [](size_t n, const std::string& type) {
    std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
    return head + std::string(n - head.size() - 2, 'p') + "\"}";
  };
  const std::string input =
      requestOfLength(1'048'575, "first") + "\n" + requestOfLength(1'048'576, "second") + "\n{\"type\":\"third\"}\n";
  ProcessResult r = runSidecar(svc.url(), input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.find("second"), std::string::npos);
  auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out.substr(0, 500);
  EXPECT_EQ(out[2], "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: first\"}");
}

TEST(Dictation, ClosingInputDuringAnUploadStillAnswersIt) {
  FakeService svc;
  svc.on("GET", "/health", {});
  ScriptedReply slow = replyWith(200, R"({"cleaned_text":"late"})");
  slow.delay = std::chrono::milliseconds(400);
  svc.on("POST", "/dictate", slow);
  const std::string wav = writeRecording("late", "abc");
  ProcessResult r = runSidecar(svc.url(), dictateLine(wav) + "{\"type\":\"health\"}\n");
  EXPECT_EQ(r.exitCode, 0);
  auto out = splitLines(r.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_NE(out[out.size() - 3].find("\"cleaned_text\":\"late\""), std::string::npos) << r.out;
  EXPECT_EQ(out[out.size() - 2].rfind("{\"type\":\"health_result\"", 0), 0u) << r.out;
}

// Some services take a key in the query: it stays after the endpoint's
// path. A fragment is never sent. The host sees the URL as configured.
TEST(Dictation, BaseUrlWithAQueryOrAFragment) {
  const std::string wav = writeRecording("query", "abc");
  for (const std::string tail : {"/api?key=1", "/api/?key=1#frag", "#frag"}) {
    SCOPED_TRACE(tail);
    FakeService svc;
    const std::string prefix = tail.rfind("#", 0) == 0 ? "" : "/api";
    const std::string query = tail.find("?key=1") != std::string::npos ? "?key=1" : "";
    svc.on("GET", prefix + "/health" + query, {});
    svc.on("POST", prefix + "/dictate" + query, replyWith(200, R"({"cleaned_text":"keyed"})"));
    const std::string url = svc.url() + tail;
    ProcessResult r = runSidecar(url, dictateLine(wav));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("{\"type\":\"ready\",\"api_url\":\"" + url + "\",\"healthy\":true}\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"cleaned_text\":\"keyed\""), std::string::npos) << r.out;
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, prefix + "/health" + query);
    EXPECT_EQ(requests[1].path, prefix + "/dictate" + query);
  }
}

}  // namespace
}  // namespace scribelet

namespace scribelet {
namespace {

TEST(Credentials, PasswordInTheUrlIsUsedButNeverShown) {
  FakeService svc;
  svc.on("GET", "/health", {});
  svc.on("POST", "/dictate", replyWith(200, "{}"));
  const std::string port = std::to_string(svc.port());
  const std::string url = "http://dictation-user:s3cr%40t@127.0.0.1:" + port + "/";
  const std::string shown = "http://dictation-user:xxxxx@127.0.0.1:" + port + "/";
  const std::string wav = writeRecording("creds", "abc");

  ProcessResult sidecar = runSidecar(url, "{\"type\":\"health\"}\n" + dictateLine(wav));
  ProcessResult report = runSidecar(url, "", {"--selftest", wav});
  for (const std::string& text : {sidecar.out, sidecar.err, report.out, report.err}) {
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
  }
  EXPECT_NE(sidecar.out.find("\"api_url\":\"" + shown + "\""), std::string::npos) << sidecar.out;
  EXPECT_NE(sidecar.out.find("\"detail\":\"" + shown + "\""), std::string::npos);
  EXPECT_NE(report.out.find("API: " + shown + "\n"), std::string::npos) << report.out;

  const std::string closed = std::to_string(closedPort());
  ProcessResult offline = runSidecar("http://dictation-user:s3cr%40t@127.0.0.1:" + closed, dictateLine(wav));
  EXPECT_EQ(offline.out.find("s3cr"), std::string::npos) << offline.out;
  EXPECT_NE(offline.out.find("network: cannot reach API at http://dictation-user:xxxxx@127.0.0.1:" + closed + ": "),
            std::string::npos)
      << offline.out;

  // The requests themselves authenticate with the real password ("s3cr@t").
  for (const auto& req : svc.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Basic ZGljdGF0aW9uLXVzZXI6czNjckB0") << req.path;
  }
}

// URLs whose user info only libcurl's reading finds (one or three slashes),
// and URLs that do not parse at all: whatever is sent, the password is never
// shown.
TEST(Credentials, NoUrlFormShowsThePassword) {
  FakeService svc;
  svc.on("GET", "/health", {});
  const std::string port = std::to_string(svc.port());
  const std::string wav = writeRecording("creds-forms", "abc");
  struct {
    std::string url;
    std::string shown;
    bool sent;  // whether the requests go out, with the credentials
  } cases[] = {
      {"http:/u:PW1x@127.0.0.1:" + port, "http:/u:xxxxx@127.0.0.1:" + port, true},
      {"http:///u:PW1x@127.0.0.1:" + port, "http:///u:xxxxx@127.0.0.1:" + port, true},
      {"//u:PW1x@127.0.0.1:" + port, "//u:xxxxx@127.0.0.1:" + port, false},
      {"http://u:PW1x/x@127.0.0.1:" + port, "http://u:xxxxx@127.0.0.1:" + port, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = svc.requests().size();
    ProcessResult r = runSidecar(c.url, dictateLine(wav));
    EXPECT_EQ(r.exitCode, 0) << c.url;
    for (const std::string& text : {r.out, r.err}) EXPECT_EQ(text.find("PW1x"), std::string::npos) << text;
    EXPECT_EQ(r.out.rfind("{\"type\":\"ready\",\"api_url\":\"" + c.shown + "\",", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("scribelet: ready \xE2\x80\x94 api=" + c.shown + " healthy="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("scribelet: [mic] FAILED after "), std::string::npos) << r.err;

    const auto requests = svc.requests();
    if (!c.sent) {
      EXPECT_EQ(requests.size(), before) << c.url;
      continue;
    }
    ASSERT_EQ(requests.size(), before + 2) << c.url;  // the probe and the upload
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), "Basic dTpQVzF4") << c.url;  // u:PW1x
    }
  }
}

}  // namespace
}  // namespace scribelet
