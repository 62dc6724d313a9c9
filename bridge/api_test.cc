/*
 * Checks apiClient's requests and results with no network: a fake transport records what is sent
 * and gives scripted answers. A test builds a clientWithFake from a URL and a list of outcomes,
 * calls healthy or dictate, then reads the result and the recorded requests. Between them the
 * tests cover the joining of URLs, the multipart body, the reading of replies, and the chain of
 * errors that a failed upload returns. Where a test loops over cases, each case gets a client of
 * its own, so recorded requests do not carry over from one case to the next.
 */
#include "api.h"

#include <gtest/gtest.h>

#include "fake_http.h"

namespace scribelet {
namespace {

using testing::fakeHttpClient;
using testing::sentRequest;

// The fake writes through a pointer to sent, so an instance has to stay where it was built; a
// moved one would leave the fake pointing at the old vector. Members are destroyed in reverse
// order, so client, which owns the fake, goes before sent.
struct clientWithFake {
  std::vector<sentRequest> sent;
  // Borrowed from client, and valid only as long as client holds the fake.
  fakeHttpClient* http = nullptr;
  std::unique_ptr<apiClient> client;

  explicit clientWithFake(std::string_view url, std::vector<httpOutcome> answers = {}) {
    auto fake = std::make_unique<fakeHttpClient>();
    fake->sent = &sent;
    fake->answers.assign(answers.begin(), answers.end());
    // Taken before the move below, which leaves fake null.
    http = fake.get();
    client = newAPIClient(url, std::move(fake));
  }
};

TEST(ApiClient, BaseURLLosesEveryTrailingSlashOnly) {
  struct {
    const char* configured;
    const char* base;
  } cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},
      {"http://h:1///", "http://h:1"},
      {"http://h:1/api/", "http://h:1/api"},
      {"http://h:1/? ", "http://h:1/? "},
      {"///", ""},
  };
  for (const auto& c : cases) {
    clientWithFake f(c.configured);
    EXPECT_EQ(f.client->baseURL, c.base) << c.configured;
  }
}

// The status alone decides: a 200 whose body is not JSON is healthy, while 204 and 302 are not.
// Both kinds of transport failure give false rather than an error.
TEST(ApiClient, HealthyOnlyOn200) {
  struct {
    httpOutcome answer;
    bool healthy;
  } cases[] = {
      {fakeHttpClient::reply(200, ""), true},
      {fakeHttpClient::reply(200, "not json at all"), true},
      {fakeHttpClient::reply(204, ""), false},
      {fakeHttpClient::reply(302, ""), false},
      {fakeHttpClient::reply(500, ""), false},
      {fakeHttpClient::failure(httpFailure::transport, "refused"), false},
      {fakeHttpClient::failure(httpFailure::badRequest, "bad URL"), false},
  };
  for (const auto& c : cases) {
    clientWithFake f("http://h:1/base//", {c.answer});
    EXPECT_EQ(f.client->healthy(), c.healthy) << c.answer.reply.status;
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].request.method, "GET");
    // Both trailing slashes of the configured URL are gone, so exactly one stands before "health".
    EXPECT_EQ(f.sent[0].request.url, "http://h:1/base/health");
    EXPECT_EQ(f.sent[0].request.deadline, kHealthDeadline);
    EXPECT_EQ(f.sent[0].request.maxBodyBytes, 0u);
    EXPECT_TRUE(f.sent[0].request.headers.empty());
  }
}

TEST(ApiClient, DictatePostsTheFormWithItsBoundary) {
  clientWithFake f("http://h:1/", {fakeHttpClient::reply(200, "{}")});
  // The length is given because the recording holds a zero byte; without it the string would end
  // after "RIFF".
  const std::string wav("RIFF\0\x01WAVE", 10);
  dictateResult r = f.client->dictate(wav, "{\"lang\":\"en\"}", false);
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(f.sent.size(), 1u);
  const httpRequest& req = f.sent[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://h:1/dictate");
  EXPECT_EQ(req.deadline, kDictateDeadline);
  EXPECT_EQ(req.maxBodyBytes, kMaxReplyBytes);
  ASSERT_EQ(req.headers.size(), 1u);
  const std::string prefix = "Content-Type: multipart/form-data; boundary=";
  ASSERT_EQ(req.headers[0].rfind(prefix, 0), 0u) << req.headers[0];
  // The boundary differs per upload, so it is read from the header and then used to build the
  // expected body, which also proves that the two agree.
  const std::string b = req.headers[0].substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(f.sent[0].body,
            "--" + b + "\r\nContent-Disposition: form-data; name=\"dictation_options\"\r\n\r\n{\"lang\":\"en\"}"
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"cleanup\"\r\n\r\nfalse"
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" + wav + "\r\n--" + b + "--\r\n");
}

// exchange looks at error and stage only when the status is not 200, so both are ignored here.
TEST(ApiClient, DictateSuccessReturnsTheReplyValues) {
  clientWithFake f("http://h:1", {fakeHttpClient::reply(
      200, R"({"raw_text":"um hi","cleaned_text":"Hi.","type":"prose","applied":["fillers","punctuation"],)"
           R"("error":"ignored","stage":"ignored"})")});
  dictateResult r = f.client->dictate("", "", true);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.rawText, "um hi");
  EXPECT_EQ(r.cleanedText, "Hi.");
  EXPECT_EQ(r.outputType, "prose");
  EXPECT_EQ(r.applied, (std::vector<std::string>{"fillers", "punctuation"}));
}

// A body that cannot be decoded is no failure when the status is 200. The third body breaks off
// inside a string, and its partial "cut" must not show up in rawText.
TEST(ApiClient, DictateWith200AndNoJsonIsAnEmptySuccess) {
  for (const char* body : {"", "<html>oops</html>", "{\"raw_text\":\"cut"}) {
    clientWithFake f("http://h:1", {fakeHttpClient::reply(200, body)});
    dictateResult r = f.client->dictate("x", "", true);
    EXPECT_EQ(r.err, nullptr) << body;
    EXPECT_EQ(r.rawText, "");
    EXPECT_EQ(r.cleanedText, "");
  }
}

// Stage and message fall back separately: with only a stage in the reply, the message is the whole
// body; with only an error, the stage is "api".
TEST(ApiClient, DictateFailuresNameTheirStage) {
  // Sits on snippet's limit, which is applied after trimming: 203 bytes with three of whitespace
  // come back whole, while 201 bytes are cut to 200 plus an ellipsis.
  const std::string exactly200(200, 'a');
  struct {
    const char* name;
    httpOutcome answer;
    std::string stage;
    std::string text;
  } cases[] = {
      {"500 with error and stage",
       fakeHttpClient::reply(500, R"({"error":"model crashed","stage":"transcribe"})"), "transcribe",
       "transcribe: API returned 500: model crashed"},
      {"error only", fakeHttpClient::reply(422, R"({"error":"not a wav"})"), "api",
       "api: API returned 422: not a wav"},
      {"stage only", fakeHttpClient::reply(502, R"({"stage":"cleanup"})"), "cleanup",
       "cleanup: API returned 502: {\"stage\":\"cleanup\"}"},
      {"503 empty body", fakeHttpClient::reply(503, ""), "api", "api: API returned 503: "},
      {"201 is not success", fakeHttpClient::reply(201, R"({"raw_text":"hi"})"), "api",
       "api: API returned 201: {\"raw_text\":\"hi\"}"},
      {"body trimmed", fakeHttpClient::reply(500, " \n\tnope\r\n "), "api", "api: API returned 500: nope"},
      {"200 bytes whole", fakeHttpClient::reply(500, "  " + exactly200 + "\n"), "api",
       "api: API returned 500: " + exactly200},
      {"201 bytes cut", fakeHttpClient::reply(500, exactly200 + "b"), "api",
       "api: API returned 500: " + exactly200 + "\xE2\x80\xA6"},
      {"transport", fakeHttpClient::failure(httpFailure::transport, "Connection refused"), "network",
       "network: cannot reach API at http://h:1/base: Connection refused"},
      {"bad URL", fakeHttpClient::failure(httpFailure::badRequest, "Bad scheme"), "upload",
       "upload: Bad scheme"},
  };
  for (const auto& c : cases) {
    clientWithFake f("http://h:1/base/", {c.answer});
    dictateResult r = f.client->dictate("wav", "", true);
    ASSERT_NE(r.err, nullptr) << c.name;
    EXPECT_EQ(r.err->Error(), c.text) << c.name;
    // Points into the chain that r.err owns, so it must not outlive r.
    const stageError* se = asStageError(r.err);
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->stage, c.stage) << c.name;
    EXPECT_TRUE(r.rawText.empty() && r.cleanedText.empty() && r.outputType.empty() && r.applied.empty());
  }
}

// The chain has three levels: the stageError, the "cannot reach API" text, and the transport's own
// error.
TEST(ApiClient, NetworkFailureKeepsTheTransportErrorAsCause) {
  clientWithFake f("http://h:1", {fakeHttpClient::failure(httpFailure::transport, "timeout")});
  dictateResult r = f.client->dictate("wav", "", true);
  ASSERT_NE(r.err, nullptr);
  errorPtr wrapped = r.err->Unwrap();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->Error(), "cannot reach API at http://h:1: timeout");
  ASSERT_NE(wrapped->Unwrap(), nullptr);
  EXPECT_EQ(wrapped->Unwrap()->Error(), "timeout");
}

// The first case nests one stageError inside another, and the search stops at the outer one. A
// chain without any, or a null error, gives null.
TEST(ApiClient, AsStageErrorWalksTheChainOutermostFirst) {
  auto inner = std::make_shared<stageError>("inner", newError("cause"));
  auto outer = std::make_shared<stageError>("outer", newError("wrap", inner));
  EXPECT_EQ(asStageError(newError("context", outer))->stage, "outer");
  EXPECT_EQ(asStageError(newError("context", inner))->stage, "inner");
  EXPECT_EQ(asStageError(newError("plain")), nullptr);
  EXPECT_EQ(asStageError(nullptr), nullptr);
}

TEST(ApiClient, TwoUploadsUseTwoBoundaries) {
  // No answers are queued, as only the two recorded requests matter here and the results are
  // dropped.
  clientWithFake f("http://h:1");
  f.client->dictate("a", "", true);
  f.client->dictate("a", "", true);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_NE(f.sent[0].request.headers[0], f.sent[1].request.headers[0]);
}

}  // namespace
}  // namespace scribelet
