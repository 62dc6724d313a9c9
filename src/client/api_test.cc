/*
 * Runs ApiClient against a fake HTTP client with prepared answers and checks both directions: the
 * requests handed to that client, and the value or failure made from each answer. A test builds a
 * ClientWithFake with its answers in the order of the calls to come, calls healthy or dictate,
 * then reads the recorded requests in sent. The table tests build a new fixture for each row, so
 * neither answers nor recorded requests pass from one row to the next.
 */
#include "client/api.h"

#include <gtest/gtest.h>

#include "testing/fake_http.h"

namespace scribelet {
namespace {

using testsupport::FakeHttpClient;
using testsupport::SentRequest;

// Holds the client under test together with what its fake records. The fake keeps a pointer to
// sent, so the fixture has to stay where it was built: a moved one would leave the fake pointing
// at the old vector. Declaring sent before client also makes it outlive the fake, as members are
// destroyed in reverse order.
struct ClientWithFake {
  std::vector<SentRequest> sent;
  FakeHttpClient* http = nullptr;
  std::unique_ptr<ApiClient> client;

  explicit ClientWithFake(std::string_view url, std::vector<HttpResult> answers = {}) {
    auto fake = std::make_unique<FakeHttpClient>();
    fake->sent = &sent;
    fake->answers.assign(answers.begin(), answers.end());
    // Taken before the move, which leaves fake empty. The client owns the object from then on, so
    // http is valid only as long as client is.
    http = fake.get();
    client = newApiClient(url, std::move(fake));
  }
};

// Only slashes at the very end go. The row ending in "? " stays whole because its last character
// is a space, and "///" shrinks to an empty base instead of running past its start.
TEST(ApiClient, BaseUrlLosesEveryTrailingSlashOnly) {
  struct {
    const char* configured;
    const char* base;
  } cases[] = {
      // clang-format off
      {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},
      {"http://h:1///", "http://h:1"},
      {"http://h:1/api/", "http://h:1/api"},
      {"http://h:1/? ", "http://h:1/? "},
      {"///", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    ClientWithFake f(c.configured);
    EXPECT_EQ(f.client->baseUrl, c.base) << c.configured;
  }
}

// A query stays after the endpoint's path and a fragment is never sent;
// the texts show the base URL as configured.
TEST(ApiClient, BaseUrlWithAQueryOrAFragment) {
  struct {
    const char* configured;
    const char* health;
    const char* dictate;
  } cases[] = {
      {"http://h:1/api?key=1", "http://h:1/api/health?key=1", "http://h:1/api/dictate?key=1"},
      {"http://h:1/api/?key=1", "http://h:1/api/health?key=1", "http://h:1/api/dictate?key=1"},
      {"http://h:1#frag", "http://h:1/health", "http://h:1/dictate"},
  };
  for (const auto& c : cases) {
    // The first answer serves the health probe and the second the upload. The upload is made to
    // fail because its error text is where the configured URL shows up, query or fragment
    // included.
    ClientWithFake f(c.configured,
                     {FakeHttpClient::reply(200, "{}"), FakeHttpClient::failure(HttpErrorKind::transport, "refused")});
    EXPECT_TRUE(f.client->healthy());
    const DictateResult r = f.client->dictate("wav", "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("network: cannot reach API at ") + c.configured + ": refused");
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0].request.url, c.health) << c.configured;
    EXPECT_EQ(f.sent[1].request.url, c.dictate) << c.configured;
  }
}

// The status alone decides: a 200 with a body that is not JSON is healthy, while a 204 is not,
// although it is a success in HTTP terms.
TEST(ApiClient, HealthyOnlyOn200) {
  struct {
    HttpResult answer;
    bool healthy;
  } cases[] = {
      {FakeHttpClient::reply(200, ""), true},
      {FakeHttpClient::reply(200, "not json at all"), true},
      {FakeHttpClient::reply(204, ""), false},
      {FakeHttpClient::reply(302, ""), false},
      {FakeHttpClient::reply(500, ""), false},
      {FakeHttpClient::failure(HttpErrorKind::transport, "refused"), false},
      {FakeHttpClient::failure(HttpErrorKind::badRequest, "bad URL"), false},
  };
  for (const auto& c : cases) {
    ClientWithFake f("http://h:1/base//", {c.answer});
    // A row without a reply has no status to print, so it is labelled 0.
    EXPECT_EQ(f.client->healthy(), c.healthy) << (c.answer ? c.answer->status : 0);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].request.method, "GET");
    EXPECT_EQ(f.sent[0].request.url, "http://h:1/base/health");
    EXPECT_EQ(f.sent[0].request.deadline, kHealthDeadline);
    // The probe asks for no body at all, which fits a result that never looks at one.
    EXPECT_EQ(f.sent[0].request.maxBodyBytes, 0u);
    EXPECT_TRUE(f.sent[0].request.headers.empty());
  }
}

TEST(ApiClient, DictatePostsTheFormWithItsBoundary) {
  ClientWithFake f("http://h:1/", {FakeHttpClient::reply(200, "{}")});
  // The explicit length keeps the NUL byte: 4 for RIFF, 2 for the control bytes and 4 for WAVE.
  // Without it the string would end after RIFF, and the test would not show that binary data
  // passes through unchanged.
  const std::string wav("RIFF\0\x01WAVE", 10);
  DictateResult r = f.client->dictate(wav, "{\"lang\":\"en\"}", false);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(f.sent.size(), 1u);
  const HttpRequest& req = f.sent[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://h:1/dictate");
  EXPECT_EQ(req.deadline, kDictateDeadline);
  EXPECT_EQ(req.maxBodyBytes, kMaxReplyBytes);
  ASSERT_EQ(req.headers.size(), 1u);
  const std::string prefix = "Content-Type: multipart/form-data; boundary=";
  // Searching backwards from position 0 can match only there, so this is a test for a leading
  // prefix.
  ASSERT_EQ(req.headers[0].rfind(prefix, 0), 0u) << req.headers[0];
  // The boundary differs from upload to upload, so it is read from the header and used to build
  // the expected body. That also proves that the header and the body name the same one.
  const std::string b = req.headers[0].substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(f.sent[0].body,
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"dictation_options\"\r\n\r\n{\"lang\":\"en\"}"
                "\r\n--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"cleanup\"\r\n\r\nfalse"
                "\r\n--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                wav + "\r\n--" + b + "--\r\n");
}

TEST(ApiClient, DictateSuccessReturnsTheReplyValues) {
  ClientWithFake f(
      "http://h:1",
      {FakeHttpClient::reply(
          200, R"({"raw_text":"um hi","cleaned_text":"Hi.","type":"prose","applied":["fillers","punctuation"],)"
               R"("error":"ignored","stage":"ignored"})")});
  // The reply also carries an error and a stage. With status 200 they must not turn the transcript
  // into a failure.
  DictateResult r = f.client->dictate("", "", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->raw_text, "um hi");
  EXPECT_EQ(r->cleaned_text, "Hi.");
  EXPECT_EQ(r->type, "prose");
  EXPECT_EQ(r->applied, (std::vector<std::string>{"fillers", "punctuation"}));
}

// A 200 is a transcript only when its body is one JSON object or null; any
// other body is a failure that shows it, so a lost transcript never passes for
// silence.
TEST(ApiClient, DictateWith200NeedsAJsonObject) {
  // The leading "api: " is there because the rows compare text(), which puts the stage before the
  // message.
  const std::string notObject = "api: API returned 200 with a reply that is not a JSON object: ";
  const std::string exactly200(200, 'a');
  HttpResult cut = FakeHttpClient::reply(200, std::string(kMaxReplyBytes, ' '));
  cut->cut = true;
  // This body would decode as a transcript, so the row shows that the cut flag is tested before
  // the body is looked at. Otherwise a reply that was cut short could pass as complete.
  HttpResult cutButWhole = FakeHttpClient::reply(200, R"({"cleaned_text":"x"})");
  cutButWhole->cut = true;
  struct {
    const char* name;
    HttpResult answer;
    std::string cleaned;  // of a transcript
    std::string error;    // of a failure, at stage "api"
  } cases[] = {
      {"an object", FakeHttpClient::reply(200, R"({"cleaned_text":"Hi."})"), "Hi.", ""},
      {"an empty object: nothing heard", FakeHttpClient::reply(200, "{}"), "", ""},
      {"null", FakeHttpClient::reply(200, "null"), "", ""},
      {"white space around", FakeHttpClient::reply(200, "\xC2\xA0\n {\"cleaned_text\":\"Hi.\"}\r\n"), "Hi.", ""},
      {"wrong-typed keys skipped", FakeHttpClient::reply(200, R"({"raw_text":1,"cleaned_text":"Hi."})"), "Hi.", ""},
      {"empty body", FakeHttpClient::reply(200, ""), "", notObject},
      {"only white space", FakeHttpClient::reply(200, " \r\n"), "", notObject},
      {"html page", FakeHttpClient::reply(200, "  <html>portal</html>\n"), "", notObject + "<html>portal</html>"},
      {"plain text", FakeHttpClient::reply(200, "ok"), "", notObject + "ok"},
      {"truncated JSON", FakeHttpClient::reply(200, "{\"raw_text\":\"cut"), "", notObject + "{\"raw_text\":\"cut"},
      {"JSON and more", FakeHttpClient::reply(200, "{} {}"), "", notObject + "{} {}"},
      {"an array", FakeHttpClient::reply(200, R"([{"cleaned_text":"Hi."}])"), "",
       notObject + R"([{"cleaned_text":"Hi."}])"},
      {"a string", FakeHttpClient::reply(200, R"("Hi.")"), "", notObject + R"("Hi.")"},
      {"a number", FakeHttpClient::reply(200, "0"), "", notObject + "0"},
      {"a long page is cut in the text", FakeHttpClient::reply(200, exactly200 + "b"), "",
       notObject + exactly200 + "\xE2\x80\xA6"},
      {"cut at the bound", cut, "", "api: API returned 200 with a reply over 1 MiB"},
      {"cut at the bound, whatever was kept", cutButWhole, "", "api: API returned 200 with a reply over 1 MiB"},
  };
  for (const auto& c : cases) {
    ClientWithFake f("http://h:1", {c.answer});
    DictateResult r = f.client->dictate("x", "", true);
    // An empty error marks a row that expects a transcript. An empty cleaned text cannot serve as
    // the mark, since "nothing heard" is a success with no text.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->cleaned_text, c.cleaned) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().stage, "api") << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Stage and message fall back separately. The 502 reply names only a stage, so its message is the
// body itself; the 422 reply names only an error, so its stage is "api". Transport failures and
// bad requests have no reply to read and get "network" and "upload".
TEST(ApiClient, DictateFailuresNameTheirStage) {
  // Sits exactly on the limit of snippet. With two spaces before and a newline after, the body has
  // 203 bytes but is trimmed to 200 before it is measured, so it stays whole. One more letter
  // makes 201, and the text is cut to 200 bytes plus the ellipsis.
  const std::string exactly200(200, 'a');
  struct {
    const char* name;
    HttpResult answer;
    std::string stage;
    std::string text;
  } cases[] = {
      {"500 with error and stage", FakeHttpClient::reply(500, R"({"error":"model crashed","stage":"transcribe"})"),
       "transcribe", "transcribe: API returned 500: model crashed"},
      {"error only", FakeHttpClient::reply(422, R"({"error":"not a wav"})"), "api", "api: API returned 422: not a wav"},
      {"stage only", FakeHttpClient::reply(502, R"({"stage":"cleanup"})"), "cleanup",
       "cleanup: API returned 502: {\"stage\":\"cleanup\"}"},
      {"503 empty body", FakeHttpClient::reply(503, ""), "api", "api: API returned 503: "},
      {"201 is not success", FakeHttpClient::reply(201, R"({"raw_text":"hi"})"), "api",
       "api: API returned 201: {\"raw_text\":\"hi\"}"},
      {"body trimmed", FakeHttpClient::reply(500, " \n\tnope\r\n "), "api", "api: API returned 500: nope"},
      {"200 bytes whole", FakeHttpClient::reply(500, "  " + exactly200 + "\n"), "api",
       "api: API returned 500: " + exactly200},
      {"201 bytes cut", FakeHttpClient::reply(500, exactly200 + "b"), "api",
       "api: API returned 500: " + exactly200 + "\xE2\x80\xA6"},
      {"transport", FakeHttpClient::failure(HttpErrorKind::transport, "Connection refused"), "network",
       "network: cannot reach API at http://h:1/base: Connection refused"},
      {"bad URL", FakeHttpClient::failure(HttpErrorKind::badRequest, "Bad scheme"), "upload", "upload: Bad scheme"},
  };
  for (const auto& c : cases) {
    ClientWithFake f("http://h:1/base/", {c.answer});
    DictateResult r = f.client->dictate("wav", "", true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
  }
}

// What each failure says about itself: whether the service's reply named
// the stage, whether any byte of the request may have reached a server, and
// the status of the reply.
TEST(ApiClient, DictateFailuresCarryTheirFacts) {
  HttpResult cut = FakeHttpClient::reply(200, "{");
  cut->cut = true;
  struct {
    const char* name;
    HttpResult answer;
    std::string stage;
    // Needed because the name alone does not tell who chose the stage: a service may answer with
    // "network", which the client also uses for its own transport failures.
    bool stageFromService;
    bool sent;
    std::optional<int> httpStatus;
  } cases[] = {
      {"the service names the stage", FakeHttpClient::reply(503, R"({"error":"busy","stage":"transcribe"})"),
       "transcribe", true, true, 503},
      {"the service names a stage of the sidecar's own", FakeHttpClient::reply(502, R"({"stage":"network"})"),
       "network", true, true, 502},
      {"a reply without a stage", FakeHttpClient::reply(422, R"({"error":"not a wav"})"), "api", false, true, 422},
      {"a reply that is not JSON", FakeHttpClient::reply(500, "oops"), "api", false, true, 500},
      {"200 that is not a transcript", FakeHttpClient::reply(200, "<html></html>"), "api", false, true, 200},
      {"200 over 1 MiB", cut, "api", false, true, 200},
      {"nothing written", FakeHttpClient::failure(HttpErrorKind::transport, "refused", false), "network", false, false,
       std::nullopt},
      {"written, then no reply", FakeHttpClient::failure(HttpErrorKind::transport, "reset", true), "network", false,
       true, std::nullopt},
      {"a URL that does not parse", FakeHttpClient::failure(HttpErrorKind::badRequest, "bad URL", false), "upload",
       false, false, std::nullopt},
      {"a later hop that could not be sent", FakeHttpClient::failure(HttpErrorKind::badRequest, "refused", true),
       "upload", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    ClientWithFake f("http://h:1", {c.answer});
    const DictateResult r = f.client->dictate("wav", "", true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_EQ(r.error().stageFromService, c.stageFromService) << c.name;
    // This fact comes from the HTTP error and cannot be worked out from its kind: the table has
    // transport failures and bad requests both with and without bytes sent.
    EXPECT_EQ(r.error().sent, c.sent) << c.name;
    EXPECT_EQ(r.error().httpStatus, c.httpStatus) << c.name;
  }

  // Memory running out while sending: the request may have gone out.
  ClientWithFake f("http://h:1");
  // The failure arises inside send, after exchange has set sending to true. The handler in dictate
  // therefore reports the request as possibly sent, though no reply was seen.
  f.http->outOfMemory = true;
  const DictateResult r = f.client->dictate("wav", "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload: out of memory");
  EXPECT_TRUE(r.error().sent);
  EXPECT_FALSE(r.error().stageFromService);
}

// Each upload must draw a new boundary, even for the same recording and options. No answers are
// queued here, so the test relies on the fake's default answer being accepted as a transcript.
TEST(ApiClient, TwoUploadsUseTwoBoundaries) {
  ClientWithFake f("http://h:1");
  EXPECT_TRUE(f.client->dictate("a", "", true));
  EXPECT_TRUE(f.client->dictate("a", "", true));
  ASSERT_EQ(f.sent.size(), 2u);
  // The first header is the Content-Type, in which only the boundary can differ between the two
  // requests.
  EXPECT_NE(f.sent[0].request.headers[0], f.sent[1].request.headers[0]);
}

}  // namespace
}  // namespace scribelet
