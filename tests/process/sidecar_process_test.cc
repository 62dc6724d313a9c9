// The sidecar as the host sees it: the built binary, its standard streams and
// exit status, against the fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/test_support.h"
#include "version.h"

namespace scribelet {
namespace {

using testsupport::runSidecar;
using testsupport::closedPort;
using testsupport::dictateLine;
using testsupport::writeRecording;
using testsupport::FakeService;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::ScriptedReply;
using testsupport::runScribeletProcess;
using testsupport::splitLines;

const char kNotSet[] =
    "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
    "(or set the env var for standalone runs)\n";

TEST(Startup, RefusesToRunWithoutAConfiguredURL) {
  struct {
    std::optional<std::string> url;
    std::vector<std::string> args;
  } cases[] = {
      {std::nullopt, {}}, {"", {}}, {" \t\n", {}}, {"\xC2\xA0\xE3\x80\x80", {}}, {std::nullopt, {"--selftest"}},
      {"  ", {"-selftest", "x.wav"}},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.apiURL = c.url;
    options.args = c.args;
    options.input = "{\"type\":\"health\"}\n";
    ProcessResult r = runScribeletProcess(options);
    EXPECT_EQ(r.exitCode, 2) << c.url.value_or("(unset)");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotSet);
  }
}

TEST(Startup, VersionFromTheBinaryWithoutAURL) {
  ProcessOptions options;
  options.args = {"--version"};
  options.input = "{\"type\":\"health\"}\n";  // never read
  ProcessResult r = runScribeletProcess(options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("scribelet ") + SCRIBELET_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Startup, AnnouncesReadyAfterProbing) {
  FakeService svc;
  svc.on("GET", "/health", {});
  ProcessResult r = runSidecar("  " + svc.url() + "/ \n", "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(splitLines(r.out), (std::vector<std::string>{
                              "{\"type\":\"ready\",\"api_url\":\"" + svc.url() + "/\",\"healthy\":true}",
                              "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"ready \xE2\x80\x94 api=" + svc.url() +
                                  "/ healthy=true\"}",
                          }));
  EXPECT_EQ(r.err, "scribelet: ready \xE2\x80\x94 api=" + svc.url() + "/ healthy=true\n");
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].method, "GET");
  EXPECT_EQ(svc.requests()[0].path, "/health");
}

TEST(Startup, UnreachableServiceIsReadyButUnhealthy) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  ProcessResult r = runSidecar(url, "{\"type\":\"health\",\"job_id\":\"j\"}\n");
  EXPECT_EQ(r.exitCode, 0);
  auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "{\"type\":\"ready\",\"api_url\":\"" + url + "\",\"healthy\":false}");
  EXPECT_EQ(out[2], "{\"type\":\"health_result\",\"ok\":false,\"detail\":\"no 200 from " + url + "/health\"}");
  EXPECT_EQ(out[3], "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"health check: ok=false (" + url + ")\"}");
}

TEST(Startup, OnlyTheExactFirstArgumentSelectsTheSelftest) {
  FakeService svc;
  svc.on("GET", "/health", {});
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--SELFTEST"}, {"--selftest=x"}, {"selftest"}, {"x", "--selftest"}}) {
    ProcessResult r = runSidecar(svc.url(), "", args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out.rfind("{\"type\":\"ready\"", 0), 0u) << args[0];
  }
}

TEST(RequestLoop, AnswersHealthAndProtocolErrorsInOrderOnOneConnection) {
  FakeService svc;
  svc.on("GET", "/health", {});
  ProcessResult r = runSidecar(svc.url(),
                            "{\"type\":\"health\"}\r\n"
                            "\n  \t \n"
                            "not json\n"
                            "{\"TYPE\":\"health\",\"job_id\":\"x\"}\n"
                            "{\"type\":\"HEALTH\",\"job_id\":\"j9\"}\n"
                            "{\"type\":\"health\"}");  // last line without a line feed
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> out = splitLines(r.out);
  std::vector<std::string> replies;
  std::copy_if(out.begin(), out.end(), std::back_inserter(replies),
               [](const std::string& l) { return l.find("\"type\":\"log\"") == std::string::npos; });
  const std::string ok = "{\"type\":\"health_result\",\"ok\":true,\"detail\":\"" + svc.url() + "\"}";
  ASSERT_EQ(replies.size(), 6u) << r.out;
  EXPECT_EQ(replies[1], ok);
  EXPECT_EQ(replies[2].rfind("{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"bad json: ", 0), 0u);
  EXPECT_EQ(replies[3], ok);
  EXPECT_EQ(replies[4], "{\"type\":\"error\",\"job_id\":\"j9\",\"stage\":\"protocol\",\"error\":\"unknown type: HEALTH\"}");
  EXPECT_EQ(replies[5], ok);

  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 4u);  // the start-up probe and three health requests
  for (const auto& req : requests) EXPECT_EQ(req.connection, requests[0].connection) << "connection reused";
  EXPECT_EQ(svc.connectionsAccepted(), 1u);
}

TEST(RequestLoop, LineLimitIsOneMebibyteWithItsLineFeed) {
  FakeService svc;
  svc.on("GET", "/health", {});
  auto requestOfLength = [](size_t n, const std::string& type) {
    std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
    return head + std::string(n - head.size() - 2, 'p') + "\"}";
  };
  const std::string input = requestOfLength(1'048'575, "first") + "\n" + requestOfLength(1'048'576, "second") +
                            "\n{\"type\":\"third\"}\n";
  ProcessResult r = runSidecar(svc.url(), input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.find("second"), std::string::npos);
  auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out.substr(0, 500);
  EXPECT_EQ(out[2], "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: first\"}");
}

TEST(Dictation, SucceedsEndToEnd) {
  FakeService svc;
  svc.on("GET", "/health", {});
  ScriptedReply transcript = replyWith(
      200, R"({"raw_text":"um hello","cleaned_text":"Hello.","type":"prose","applied":["fillers","capitalise"]})");
  transcript.gzip = true;
  svc.on("POST", "/dictate", transcript);
  const std::string wav = writeRecording("ok", std::string("RIFF\0\0WAVE", 10));
  ProcessResult r = runSidecar(svc.url() + "/",
                            "{\"type\":\"dictate\",\"job_id\":\"j1\",\"wav_path\":\"" + wav +
                                "\",\"source\":\"hotkey\",\"dictation_options\":\"{\\\"style\\\":\\\"email\\\"}\",\"cleanup\":false}\n");
  EXPECT_EQ(r.exitCode, 0);
  auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[2], "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] uploading 10 bytes to /dictate\"}");
  EXPECT_EQ(out[3], "{\"type\":\"status\",\"job_id\":\"j1\",\"state\":\"sending\",\"source\":\"hotkey\"}");
  EXPECT_EQ(out[4], "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] dictation_options: {\\\"style\\\":\\\"email\\\"}\"}");
  EXPECT_EQ(out[5].rfind("{\"type\":\"log\",\"level\":\"info\",\"msg\":\"[hotkey] ok in ", 0), 0u);
  EXPECT_NE(out[5].find("ms: \\\"Hello.\\\"\"}"), std::string::npos);
  EXPECT_EQ(out[6].rfind("{\"type\":\"result\",\"job_id\":\"j1\",\"source\":\"hotkey\",\"raw_text\":\"um hello\","
                         "\"cleaned_text\":\"Hello.\",\"output_type\":\"prose\",\"applied\":[\"fillers\",\"capitalise\"]",
                         0),
            0u)
      << out[6];

  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[1];
  EXPECT_EQ(post.path, "/dictate");
  const std::string ct = post.header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string b = ct.substr(30);
  EXPECT_EQ(post.body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"dictation_options\"\r\n\r\n{\"style\":\"email\"}"
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"cleanup\"\r\n\r\nfalse"
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" + std::string("RIFF\0\0WAVE", 10) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_FALSE(post.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(post.hasHeader("Expect"));
  EXPECT_NE(post.header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(Dictation, EachFailureEndsInOneErrorWithItsStage) {
  FakeService svc;
  svc.on("GET", "/health", {});
  svc.onSequence("POST", "/dictate",
                 {replyWith(500, R"({"error":"model down","stage":"transcribe"})"),
                  replyWith(404, "  no such endpoint \n")});
  const std::string wav = writeRecording("fail", "x");
  ProcessResult r =
      runSidecar(svc.url(), dictateLine(wav, "a") + dictateLine(wav, "b") + dictateLine("/nonexistent/x.wav", "c"));
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> terminal;
  for (const auto& l : splitLines(r.out))
    if (l.rfind("{\"type\":\"error\"", 0) == 0) terminal.push_back(l);
  ASSERT_EQ(terminal.size(), 3u) << r.out;
  EXPECT_EQ(terminal[0].rfind("{\"type\":\"error\",\"job_id\":\"a\",\"source\":\"mic\",", 0), 0u);
  EXPECT_NE(terminal[0].find("\"stage\":\"transcribe\",\"error\":\"transcribe: API returned 500: model down\"}"),
            std::string::npos);
  EXPECT_NE(terminal[1].find("\"stage\":\"api\",\"error\":\"api: API returned 404: no such endpoint\"}"),
            std::string::npos);
  EXPECT_EQ(terminal[2],
            "{\"type\":\"error\",\"job_id\":\"c\",\"source\":\"mic\",\"stage\":\"read\",\"error\":\"read wav: open "
            "/nonexistent/x.wav: No such file or directory\"}");
}

TEST(Dictation, UnreachableServiceIsANetworkFailure) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string wav = writeRecording("net", "x");
  ProcessResult r = runSidecar(url + "//", dictateLine(wav));
  auto out = splitLines(r.out);
  ASSERT_FALSE(out.empty());
  const std::string expected = "\"stage\":\"network\",\"error\":\"network: cannot reach API at " + url + ": ";
  EXPECT_NE(out.back().find(expected), std::string::npos) << out.back();
}

TEST(Dictation, FollowsATemporaryRedirectWithTheBody) {
  FakeService svc;
  svc.on("GET", "/health", {});
  ScriptedReply moved = replyWith(307);
  moved.headers = {{"Location", "/v2/dictate"}};
  svc.on("POST", "/dictate", moved);
  svc.on("POST", "/v2/dictate", replyWith(200, R"({"cleaned_text":"moved"})"));
  const std::string wav = writeRecording("redirect", "abc");
  ProcessResult r = runSidecar(svc.url(), dictateLine(wav));
  EXPECT_NE(r.out.find("{\"type\":\"result\",\"source\":\"mic\",\"cleaned_text\":\"moved\""), std::string::npos)
      << r.out;
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/v2/dictate");
  EXPECT_EQ(requests[2].body, requests[1].body);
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

}  // namespace
}  // namespace scribelet

namespace scribelet {
namespace {

TEST(Credentials, PasswordInTheURLIsUsedButNeverShown) {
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
  ProcessResult offline =
      runSidecar("http://dictation-user:s3cr%40t@127.0.0.1:" + closed, dictateLine(wav));
  EXPECT_EQ(offline.out.find("s3cr"), std::string::npos) << offline.out;
  EXPECT_NE(offline.out.find("network: cannot reach API at http://dictation-user:xxxxx@127.0.0.1:" + closed + ": "),
            std::string::npos) << offline.out;

  // The requests themselves authenticate with the real password ("s3cr@t").
  for (const auto& req : svc.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Basic ZGljdGF0aW9uLXVzZXI6czNjckB0") << req.path;
  }
}

// URLs whose user info only libcurl's reading finds (one or three slashes),
// and URLs that do not parse at all: whatever is sent, the password is never
// shown.
TEST(Credentials, NoURLFormShowsThePassword) {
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
