/*
 * Sends requests through newCurlHttpClient to test servers and checks both ends of the exchange:
 * the HttpResult the caller gets, and the requests and connections the server saw. FakeService
 * answers from a script by method and path. RawServer runs a handler that writes the reply's bytes
 * itself, for replies that are odd, cut off or stalled. The order of sends within a test matters,
 * since each exchange may leave a kept connection for the next one. Elapsed times are checked
 * against loose upper bounds, each below the longer time-out that would otherwise have ended the
 * exchange.
 */
#include "client/curl_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "testing/test_fds.h"

namespace scribelet {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::RawConnection;
using testsupport::RawServer;
using testsupport::ScriptedReply;

// The usual limit on a reply body here, and the unit for large bodies. It does not limit uploads:
// one test posts more than three times as much.
constexpr std::size_t kOneMiB = 1 << 20;

ScriptedReply reply(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The location is passed on as it stands, so it may be a path on the same service or an absolute
// URL with another scheme.
ScriptedReply redirect(int status, const std::string& location) { return reply(status, "", {{"Location", location}}); }

// Text in which lost, repeated or swapped blocks show up. i * 7 alone would repeat every 26 bytes;
// i / 251 shifts the letters by one more every 251 bytes: index 251 gives (1757 + 1) % 26 = 16,
// 'q', where the plain sequence has 'p'. The whole repeats only after 251 * 26 = 6526 bytes, which
// no power-of-two buffer size is a multiple of.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// What went wrong, or "(no error)" when a reply arrived.
std::string errorText(const HttpResult& out) { return !out ? out.error().message : "(no error)"; }

// The kind of failure, or nothing when a reply arrived.
std::optional<HttpErrorKind> failureOf(const HttpResult& out) {
  // A result counts as true once a reply arrived, whatever its status: a 500 is a reply, not a
  // failure.
  if (out) return std::nullopt;
  return out.error().kind;
}

// Gives each test a service and a client of its own, so request lists and connection counts start
// at zero.
class CurlHttpTest : public ::testing::Test {
 protected:
  // The path is appended as it is, query included. Tests that need another server or a malformed
  // URL replace r.url afterwards; the 5 s deadline then still applies unless they change it too.
  HttpRequest get(const std::string& path, std::size_t maxBody = kOneMiB) {
    HttpRequest r;
    r.method = "GET";
    r.url = service.url() + path;
    r.deadline = 5s;
    r.maxBodyBytes = maxBody;
    return r;
  }
  // The pieces are views, not copies: the strings behind them must live until send has returned.
  HttpRequest post(const std::string& path, std::vector<std::string_view> body) {
    HttpRequest r = get(path);
    r.method = "POST";
    r.headers = {"Content-Type: text/plain"};
    r.body = std::move(body);
    return r;
  }

  // Declared before the client and so destroyed after it: the client closes its kept connections
  // while the service still exists.
  FakeService service;
  std::unique_ptr<HttpClient> client = newCurlHttpClient();
};

// Error statuses come back as replies with their bodies, and a path with no script is answered
// 404.
TEST_F(CurlHttpTest, RepliesCarryStatusAndBody) {
  service.on("GET", "/ok", reply(200, "fine"));
  service.on("GET", "/empty", reply(204));
  service.on("GET", "/created", reply(201, "{\"a\":1}"));
  service.on("GET", "/broken", reply(500, "boom"));
  struct TestCase {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& tc : std::vector<TestCase>{{"/ok", 200, "fine"},
                                              {"/empty", 204, ""},
                                              {"/created", 201, "{\"a\":1}"},
                                              {"/broken", 500, "boom"},
                                              {"/unscripted", 404, ""},
                                              {"/ok?x=1", 200, "fine"}}) {
    SCOPED_TRACE(tc.path);
    const HttpResult out = client->send(get(tc.path));
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->status, tc.status);
    EXPECT_EQ(out->body, tc.body);
  }
  // Six sends, six requests: nothing was retried. The last one found the script for "/ok" and
  // still shows its query in the recorded path.
  ASSERT_EQ(service.requests().size(), 6u);
  EXPECT_EQ(service.requests()[5].path, "/ok?x=1");
}

TEST_F(CurlHttpTest, BodyIsKeptUpToTheLimit) {
  const std::string body = pattern(100'000);
  service.on("GET", "/plain", reply(200, body));
  ScriptedReply zipped = reply(200, body);
  zipped.gzip = true;
  service.on("GET", "/zipped", zipped);
  struct TestCase {
    std::string path;
    std::size_t maxBody;
  };
  // The limits lie below, exactly at and above the 100,000 bytes of the body, for plain and
  // compressed replies alike.
  for (const auto& tc : std::vector<TestCase>{{"/plain", 0},
                                              {"/plain", 1},
                                              {"/plain", 4096},
                                              {"/plain", 100'000},
                                              {"/plain", kOneMiB},
                                              {"/zipped", 0},
                                              {"/zipped", 1000},
                                              {"/zipped", kOneMiB}}) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.maxBody));
    const HttpResult out = client->send(get(tc.path, tc.maxBody));
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->status, 200);
    // The limit counts decoded bytes.
    EXPECT_EQ(out->body, body.substr(0, tc.maxBody));
    // A body that is read says whether it was cut.
    if (tc.maxBody > 0) {
      // A body that just fits is not cut: with a limit of 100,000 the comparison is 100,000 <
      // 100,000, which is false. A limit of 0 is left out because such a transfer may stop at the
      // headers, before any body byte could mark it as cut.
      EXPECT_EQ(out->cut, tc.maxBody < body.size());
    }
  }
}

// Checks both halves: the request offers gzip, and the caller gets the decoded 50,000 bytes rather
// than the compressed ones.
TEST_F(CurlHttpTest, AsksForGzipAndDecodesIt) {
  ScriptedReply zipped = reply(200, std::string(50'000, 'z'));
  zipped.gzip = true;
  service.on("GET", "/zipped", zipped);
  const HttpResult out = client->send(get("/zipped"));
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(out->body, std::string(50'000, 'z'));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(CurlHttpTest, PostSendsTheExactBytesWithContentLength) {
  // The odd 17 bytes keep the size from being a multiple of a buffer size, so the last read of the
  // body is a partial one.
  const std::string big = pattern(3 * kOneMiB + 17);
  struct TestCase {
    std::string name;
    std::vector<std::string_view> pieces;
  };
  // The empty piece in the middle matters because libcurl takes a read callback that returns 0 as
  // the end of the body: an empty piece must be stepped over, not reported. That case adds up to 5
  // + 0 + 7 + 9 = 21 bytes.
  for (const auto& tc : std::vector<TestCase>{
           {"empty", {}},
           {"small", {"hello"}},
           {"pieces with an empty one", {"--b\r\n", "", "payload", "\r\n--b--\r\n"}},
           {"over 1 MiB", {"head:", big, ":tail"}},
       }) {
    SCOPED_TRACE(tc.name);
    // A new service per case, so that its first recorded request is this case's. The client is
    // shared by all the cases.
    FakeService svc;
    svc.on("POST", "/up", reply(200, "thanks"));
    HttpRequest req = post("/up", tc.pieces);
    // post() has built the URL for the fixture's service; this points it at the case's own.
    req.url = svc.url() + "/up";
    const HttpResult out = client->send(req);
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->body, "thanks");

    std::string want;
    for (auto p : tc.pieces) want += p;
    const auto got = svc.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of
    // body.
    EXPECT_TRUE(got[0].body == want) << "body of " << got[0].body.size() << " bytes, want " << want.size();
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(got[0].header("Content-Type"), "text/plain");
    // libcurl adds "Expect: 100-continue" to large bodies by itself, so the last case, 3,145,755
    // bytes long, is the one that shows whether perform() has suppressed it.
    EXPECT_FALSE(got[0].hasHeader("Expect"));
    // The length is known up front, so the body must go out with a Content-Length and not in
    // chunks.
    EXPECT_FALSE(got[0].hasHeader("Transfer-Encoding"));
  }
}

// For a POST without a type libcurl would announce application/x-www-form-urlencoded. perform()
// prevents that by passing "Content-Type:" with no value, which removes the header.
TEST_F(CurlHttpTest, PostWithoutContentTypeIsNotAForm) {
  service.on("POST", "/up", reply(200));
  HttpRequest req = post("/up", {"raw"});
  req.headers.clear();
  ASSERT_TRUE(client->send(req));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_FALSE(service.requests()[0].hasHeader("Content-Type"));
  EXPECT_EQ(service.requests()[0].body, "raw");
}

TEST_F(CurlHttpTest, MultipartBodyArrivesRaw) {
  // The form holds header-like lines and a blank line of its own. They are body bytes and must
  // arrive unchanged, with the boundary in the request's header matching the one used here.
  const std::string form =
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nRIFF....\r\n--xyz--\r\n";
  service.on("POST", "/dictate", reply(200, "{}"));
  HttpRequest req = post("/dictate", {form});
  req.headers = {"Content-Type: multipart/form-data; boundary=xyz"};
  ASSERT_TRUE(client->send(req));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, form);
  EXPECT_EQ(service.requests()[0].header("Content-Type"), "multipart/form-data; boundary=xyz");
}

TEST_F(CurlHttpTest, RedirectsFollowTheStandardPolicy) {
  struct TestCase {
    int status;
    bool followed;
    std::string nextMethod;  // when followed
    bool bodyKept;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the POST. The
  // other three are 3xx codes that are not followed, although their replies carry a Location too.
  for (const auto& tc : std::vector<TestCase>{{301, true, "GET", false},
                                              {302, true, "GET", false},
                                              {303, true, "GET", false},
                                              {307, true, "POST", true},
                                              {308, true, "POST", true},
                                              {300, false, "", false},
                                              {304, false, "", false},
                                              {305, false, "", false}}) {
    SCOPED_TRACE(tc.status);
    FakeService svc;
    svc.on("POST", "/from", redirect(tc.status, "/to"));
    svc.on("GET", "/to", reply(200, "got"));
    // "/to" is scripted for both methods with different bodies, so the reply shows which method
    // the second hop used.
    svc.on("POST", "/to", reply(200, "posted"));
    HttpRequest req = post("/from", {"the", " body"});
    req.url = svc.url() + "/from";
    const HttpResult out = client->send(req);
    ASSERT_TRUE(out) << errorText(out);
    const auto got = svc.requests();
    if (!tc.followed) {
      // The 3xx itself is handed to the caller as the reply, and the target is never asked.
      EXPECT_EQ(out->status, tc.status);
      EXPECT_EQ(got.size(), 1u);
      continue;
    }
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, tc.nextMethod == "GET" ? "got" : "posted");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, tc.nextMethod);
    EXPECT_EQ(got[1].path, "/to");
    if (tc.bodyKept) {
      EXPECT_EQ(got[1].body, "the body");
      // "the" and " body" make 3 + 5 = 8 bytes. The pieces were already used up by the first hop,
      // so this shows that the second hop starts them over from the beginning.
      EXPECT_EQ(got[1].header("Content-Length"), "8");
      EXPECT_EQ(got[1].header("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(got[1].body, "");
      // The headers that describe a body must go with it: the caller's Content-Type is not carried
      // over to the GET.
      EXPECT_FALSE(got[1].hasHeader("Content-Type"));
      EXPECT_FALSE(got[1].hasHeader("Content-Length"));
    }
  }
}

TEST_F(CurlHttpTest, AtMostTenRedirectsInARow) {
  struct TestCase {
    int redirects;
    bool ok;
  };
  // Both cases make 11 requests. send() checks the count after a redirect reply has come in: with
  // 10 redirects the eleventh request gets the 200, with 11 it gets one more 302 while the count
  // stands at 10, and that ends the exchange.
  for (const auto& tc : std::vector<TestCase>{{10, true}, {11, false}}) {
    SCOPED_TRACE(tc.redirects);
    FakeService svc;
    std::vector<ScriptedReply> hops(tc.redirects, redirect(302, "/Hop"));
    hops.push_back(reply(200, "end"));
    svc.onSequence("GET", "/Hop", hops);
    HttpRequest req = get("/Hop");
    req.url = svc.url() + "/Hop";
    const HttpResult out = client->send(req);
    if (tc.ok) {
      ASSERT_TRUE(out) << errorText(out);
      EXPECT_EQ(out->body, "end");
      EXPECT_EQ(svc.requests().size(), 11u);
    } else {
      EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
      EXPECT_NE(errorText(out).find("stopped after 10 redirects"), std::string::npos) << errorText(out);
      EXPECT_EQ(svc.requests().size(), 11u);
    }
  }
}

TEST_F(CurlHttpTest, OnlyHttpAndHttpsAreSpoken) {
  service.on("GET", "/to-file", redirect(302, "file:///etc/hostname"));
  // The file URL is tried as a redirect target and as the request's own URL. Each hop is a
  // separate transfer with libcurl's own following switched off, so the protocol list has to be
  // set anew for both.
  for (const std::string& url : {service.url() + "/to-file", std::string("file:///etc/hostname")}) {
    SCOPED_TRACE(url);
    HttpRequest req = get("");
    req.url = url;
    const HttpResult out = client->send(req);
    // The URL can be parsed, so the failure is not badRequest: it is the transfer that refuses the
    // scheme.
    EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
    // "Protocol \"file\" not supported or disabled in libcurl" or similar.
    EXPECT_NE(errorText(out).find("file"), std::string::npos) << errorText(out);
  }
}

TEST_F(CurlHttpTest, UnparsableUrlsCannotBeBuilt) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(service.port());
  // The last URL has a host and a scheme, but its port is above 65535, the highest there is.
  for (const std::string& url : {hostPort + "/health", std::string("localhost/health"), std::string(""),
                                 std::string("http://"), std::string("http://127.0.0.1:99999/x")}) {
    SCOPED_TRACE(url);
    HttpRequest req = get("");
    req.url = url;
    const HttpResult out = client->send(req);
    EXPECT_EQ(failureOf(out), HttpErrorKind::badRequest);
    EXPECT_FALSE(errorText(out).empty());
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(CurlHttpTest, UnreachablePortIsATransportFailure) {
  int deadPort = 0;
  {
    // Lives only long enough to learn a port; after this block nothing of this test listens there.
    FakeService gone;
    deadPort = gone.port();
  }
  HttpRequest req = get("");
  req.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/health";
  const HttpResult out = client->send(req);
  EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
  EXPECT_NE(errorText(out).find(std::to_string(deadPort)), std::string::npos) << errorText(out);
}

TEST_F(CurlHttpTest, DeadlineEndsAnExchangeThatGetsNoAnswer) {
  ScriptedReply silent;
  silent.neverAnswer = true;
  service.on("GET", "/silent", silent);
  // The deadline spans redirect hops too: each hop alone would fit.
  ScriptedReply slowHop = redirect(302, "/slow-end");
  // 200 ms for each of the two hops makes 400 ms, past the 300 ms deadline, while a deadline
  // counted per hop would let both through.
  slowHop.delay = 200ms;
  ScriptedReply slowEnd = reply(200, "late");
  slowEnd.delay = 200ms;
  service.on("GET", "/slow-start", slowHop);
  service.on("GET", "/slow-end", slowEnd);
  for (const std::string path : {"/silent", "/slow-start"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(path);
    req.deadline = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult out = client->send(req);
    EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
    // The words are not fixed: the time may run out inside a transfer, which gives libcurl's text,
    // or between two hops, which gives send()'s own.
    EXPECT_FALSE(errorText(out).empty());
    // Far below the default header time-out of 90 s, so it was the deadline that ended the
    // exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// The exchange ends in the header time-out (300 ms in these tests), well
// before its deadline.
void expectHeaderTimeOut(HttpClient& client, const HttpRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  const HttpResult out = client.send(req);
  EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
  // The exact text tells this time-out from the deadline, which is a transport failure as well.
  EXPECT_EQ(errorText(out), "timeout awaiting response headers");
  // The time-out is checked in libcurl's progress callback, which runs about once a second while
  // nothing arrives, so 300 ms may take over a second to be noticed. The callers' deadlines, 8 s
  // and 20 s, lie above this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(curlHttpLimits, ResponseHeadersMustArriveInTime) {
  FakeService service;
  ScriptedReply silent;
  silent.neverAnswer = true;
  service.on("GET", "/silent", silent);
  service.on("POST", "/silent", silent);
  HttpLimits limits;
  limits.responseHeaderTimeout = 300ms;
  auto client = newCurlHttpClient(limits);
  // Declared outside the loop because the request only holds a view of it. The upload matters
  // since the time-out counts from the end of sending, which for a POST means after its body.
  const std::string body = pattern(2 * kOneMiB);
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    HttpRequest req;
    req.method = method;
    req.url = service.url() + "/silent";
    if (method == "POST") req.body = {body};
    req.deadline = 20s;
    req.maxBodyBytes = kOneMiB;
    expectHeaderTimeOut(*client, req);
  }
}

// GET and POST alternate, so a connection must survive the change of method in both directions.
// The service numbers its connections from 1.
TEST_F(CurlHttpTest, ConnectionsAreKeptAliveAndReused) {
  service.on("GET", "/a", reply(200, "a"));
  service.on("POST", "/b", reply(200, "b"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->send(get("/a")));
    ASSERT_TRUE(client->send(post("/b", {"x"})));
  }
  const auto got = service.requests();
  ASSERT_EQ(got.size(), 6u);
  for (const auto& r : got) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(service.connectionsAccepted(), 1u);
}

// A reply read only in part costs its connection, unless the rest of it is
// short: a health probe keeps none of "ok", yet needs no new connection for
// every probe. A long rest is left unread and the connection dropped.
TEST_F(CurlHttpTest, ShortRestOfAReplyKeepsTheConnection) {
  const std::string shortBody = "{\"status\":\"ok\"}";
  const std::string longBody = pattern(100'000);
  service.on("GET", "/short", reply(200, shortBody));
  service.on("GET", "/long", reply(200, longBody));
  struct TestCase {
    std::string path;
    std::size_t maxBody;
    bool keepsConnection;
  };
  // By the rule in shortRest a rest is drained when the whole length is at most the limit plus
  // 16,384: 100,000 <= 90,000 + 16,384 holds, but 100,000 <= 4096 + 16,384 does not.
  for (const auto& tc : std::vector<TestCase>{{"/short", 0, true},
                                              {"/short", 3, true},
                                              {"/long", 90'000, true},  // 10,000 bytes left
                                              {"/long", 0, false},
                                              {"/long", 4096, false}}) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.maxBody));
    // An idle kept-alive connection to start from.
    ASSERT_TRUE(client->send(get("/short")));
    // Taken after the first send, because a case that dropped its connection makes that send open
    // a new one, which must not count against this case.
    const std::size_t before = service.connectionsAccepted();

    const HttpResult out = client->send(get(tc.path, tc.maxBody));
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, (tc.path == "/short" ? shortBody : longBody).substr(0, tc.maxBody));

    ASSERT_TRUE(client->send(get("/short")));
    // The difference covers the reply under test and the request after it. A dropped connection
    // shows only through that last request, which then has to open another.
    EXPECT_EQ(service.connectionsAccepted() - before, tc.keepsConnection ? 0u : 1u);
  }
}

// The drain counts decoded bytes: a gzip body whose few kilobytes on the wire
// inflate to megabytes is not inflated to its end just to keep a connection.
TEST_F(CurlHttpTest, CompressedRestIsNotInflatedToKeepTheConnection) {
  // 8,388,608 zero bytes shrink about a thousandfold, so the announced length alone would pass as
  // a short rest; it takes the count of decoded bytes to stop the drain.
  ScriptedReply inflating = reply(200, std::string(8 << 20, '\0'));
  inflating.gzip = true;
  service.on("GET", "/inflating", inflating);
  service.on("GET", "/short", reply(200, "ok"));
  ASSERT_TRUE(client->send(get("/short")));
  const std::size_t before = service.connectionsAccepted();

  const HttpResult out = client->send(get("/inflating", 0));
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(out->body, "");

  ASSERT_TRUE(client->send(get("/short")));
  EXPECT_EQ(service.connectionsAccepted() - before, 1u) << "the inflating reply's connection was dropped";
}

TEST(curlHttpIdle, IdleExpiryFollowsTheLastExchange) {
  FakeService service;
  service.on("GET", "/a", reply(200, "a"));
  HttpLimits limits;
  limits.idleConnectionTimeout = 7s;
  auto client = newCurlHttpClient(limits);
  // Before the first exchange no connection is kept, so there is nothing to expire.
  EXPECT_FALSE(client->idleExpiry());

  HttpRequest req;
  req.method = "GET";
  req.url = service.url() + "/a";
  req.deadline = 5s;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->send(req));
  const auto after = std::chrono::steady_clock::now();
  const auto expiry = client->idleExpiry();
  ASSERT_TRUE(expiry);
  // The idle time starts when the transfer ends, inside send(), hence between the two readings of
  // the same clock.
  EXPECT_GE(*expiry, before + 7s);
  EXPECT_LE(*expiry, after + 7s);

  client->closeIdleConnections();
  EXPECT_FALSE(client->idleExpiry());
  ASSERT_TRUE(client->send(req));
  const auto got = service.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, 1);
  // A new connection number shows that closeIdleConnections() really closed the first one and did
  // not just forget its expiry.
  EXPECT_EQ(got[1].connection, 2);
}

// Sets proxy variables for one scope and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      const char* old = std::getenv(name);
      // The value is copied before setenv, which may invalidate the pointer getenv returned. An
      // unset variable is stored as nullopt, since unset and empty are different states to
      // restore.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CurlHttpTest, ProxyVariablesAreIgnored) {
  FakeService trap;  // would record the request if it were used as a proxy
  service.on("GET", "/health", reply(200, "up"));
  // One proxy speaks HTTP and one SOCKS, as libcurl would take either from the environment.
  for (const std::string& proxy : {trap.url(), "socks5://127.0.0.1:" + std::to_string(trap.port())}) {
    SCOPED_TRACE(proxy);
    ProxyEnvironment env(proxy);
    // Made after the variables are set, so it would pick them up whether they are read at creation
    // or at each transfer.
    auto fresh = newCurlHttpClient();
    const HttpResult out = fresh->send(get("/health"));
    ASSERT_TRUE(out) << errorText(out);
    EXPECT_EQ(out->body, "up");
  }
  EXPECT_EQ(trap.requests().size(), 0u);
  // Needed besides the request count: a SOCKS client opens with a handshake, which would show as a
  // connection but not as an HTTP request.
  EXPECT_EQ(trap.connectionsAccepted(), 0u);
}

// Leaves headers and body empty, so a POST built with it has no Content-Type unless the test adds
// one.
HttpRequest rawRequest(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.deadline = 5s;
  r.maxBodyBytes = kOneMiB;
  return r;
}

TEST(curlHttpRaw, ReplyCutShortInItsBodyIsStillAReply) {
  RawServer server(1, [](RawConnection& c) {
    c.readRequest();
    // Announces 1000 bytes and sends 7. libcurl reports an error for the transfer, but send() asks
    // first whether a reply arrived, and with the headers complete it did.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
  });
  auto client = newCurlHttpClient();
  const HttpResult out = client->send(rawRequest("GET", server.url() + "/health"));
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "partial");
}

// The status is the code of the reply's own final status line: a header line
// or a trailer that looks like a status line is only a header, and interim
// replies are skipped. Each reply is read both as a probe (body closed
// unread) and as an upload's reply.
TEST(curlHttpRaw, StatusComesFromTheFinalStatusLine) {
  struct TestCase {
    std::string name;
    std::string reply;  // the service's bytes, after which it holds the connection
    int status;
    std::string body;
  };
  const std::vector<TestCase> cases = {
      {"a header line like a final status line",
       "HTTP/1.1 500 Internal Server Error\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 4\r\n\r\nnope", 500, "nope"},
      {"a chunked trailer like a final status line",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n"
       "HTTP/1.1 200: x\r\n\r\n",
       500, "nope"},
      {"a header line like an interim status line", "HTTP/1.1 200 OK\r\nHTTP/1.1 100: x\r\nContent-Length: 2\r\n\r\nok",
       200, "ok"},
      {"interim replies before the final one",
       "HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK: x\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade",
       201, "made"},
      // Nothing was asked to switch to: the 101 is the reply, and what
      // follows it is no longer HTTP on this connection.
      {"an unrequested switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 101,
       ""},
  };
  auto client = newCurlHttpClient();
  for (const auto& tc : cases) {
    for (const std::size_t maxBody : {std::size_t{0}, kOneMiB}) {
      SCOPED_TRACE(tc.name + (maxBody == 0 ? " (probe)" : " (upload)"));
      RawServer server(1, [&tc](RawConnection& c) {
        c.readRequest();
        c.send(tc.reply);
        // The connection is held for longer than the 4 s deadline, so the client cannot rely on a
        // close to find the end of a reply.
        c.holdUntilClosed(10s);
      });
      HttpRequest req = rawRequest(maxBody == 0 ? "GET" : "POST", server.url() + "/x");
      if (maxBody > 0) req.body = {"RIFF"};
      req.maxBodyBytes = maxBody;
      req.deadline = 4s;
      const HttpResult out = client->send(req);
      ASSERT_TRUE(out) << errorText(out);
      EXPECT_EQ(out->status, tc.status);
      // For the probe this is substr(0, 0), the empty string: the same table serves both readings.
      EXPECT_EQ(out->body, tc.body.substr(0, maxBody));
    }
  }
}

// libcurl refuses a reply header line of 100 KiB or more and, in 7.88, says
// only "Out of memory" about it.
TEST(curlHttpRaw, HeaderLineTooLargeIsNamedAsSuch) {
  const std::string huge(200'000, 'h');
  // The long text stands once in a header line and once in the status line itself, where libcurl
  // gives up before a status is known.
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nX-Huge: " + huge + "\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 " + huge + "\r\nContent-Length: 0\r\n\r\n",
  };
  auto client = newCurlHttpClient();
  for (const std::string& reply : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(reply.substr(0, 20) + " " + method);
      RawServer server(1, [&reply](RawConnection& c) {
        c.readRequest();
        c.send(reply);
        c.holdUntilClosed(5s);
      });
      HttpRequest req = rawRequest(method, server.url() + "/x");
      if (method == "POST") req.body = {"RIFF"};
      const HttpResult out = client->send(req);
      EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
      // noReplyText() chooses these words only when libcurl reports lack of memory after bytes of
      // the request went out; before that, the same code keeps libcurl's own text.
      EXPECT_EQ(errorText(out), "reply header too large");
    }
  }
}

// A body that is not to be read is not waited for: the probe has its answer
// once the headers are in, however slowly the body would follow.
TEST(curlHttpRaw, BodyLeftUnreadIsNotWaitedFor) {
  RawServer server(1, [](RawConnection& c) {
    c.readRequest();
    // 100 bytes are few enough to be drained, so by shortRest's rule the headers alone do not end
    // the transfer. It is the short wait for the body, checked about once a second, that must give
    // up.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    c.holdUntilClosed(10s);
  });
  auto client = newCurlHttpClient();
  HttpRequest req = rawRequest("GET", server.url() + "/health");
  req.maxBodyBytes = 0;
  req.deadline = 8s;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult out = client->send(req);
  ASSERT_TRUE(out) << errorText(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The header time-out runs to the blank line that ends the headers, not
// only to the status line.
TEST(curlHttpRaw, HeadersStalledAfterTheStatusLineTimeOut) {
  RawServer server(1, [](RawConnection& c) {
    c.readRequest();
    // The blank line is missing, so although a status of 200 was received, the caller must get a
    // failure and not a reply.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
    c.holdUntilClosed(10s);
  });
  HttpLimits limits;
  limits.responseHeaderTimeout = 300ms;
  auto client = newCurlHttpClient(limits);
  HttpRequest req = rawRequest("GET", server.url() + "/health");
  req.deadline = 8s;
  expectHeaderTimeOut(*client, req);
}

// A port on 127.0.0.1 whose queue of connections waiting to be accepted is
// full, so that a new connection is never completed: a connect time-out
// without leaving the machine.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = testsupport::socketCloseOnExec(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then reads it back
    // into addr, and the connects below use it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Any failing step leaves port_ at 0, which is how the test learns that the setup did not
    // work.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Several attempts, because a system may still queue a connection or more with a backlog of 0:
    // Linux accepts one beyond the number given.
    for (int i = 0; i < 4; ++i) {
      const int fd = testsupport::socketCloseOnExec(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      // A blocking connect would hang here as soon as the queue is full. The result is ignored, as
      // an unfinished attempt is what is wanted.
      testsupport::setBlocking(fd, false);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      waiting_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : waiting_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  // A copy would close the same descriptors a second time.
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> waiting_;
};

// A connection that never completes sends nothing: the failure says so,
// whichever time-out ends it.
TEST(curlHttpFacts, ConnectTimeOutSendsNothing) {
  FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  HttpLimits limits;
  limits.connectTimeout = 300ms;
  limits.responseHeaderTimeout = 300ms;
  auto client = newCurlHttpClient(limits);
  HttpRequest req = rawRequest("POST", "http://127.0.0.1:" + std::to_string(backlog.port()) + "/dictate");
  req.body = {"RIFF"};
  const HttpResult out = client->send(req);
  ASSERT_EQ(failureOf(out), HttpErrorKind::transport);
  // The header time-out starts only once a request is on its way, so this text means the
  // connection was completed after all and the case cannot be observed here.
  if (errorText(out) == "timeout awaiting response headers") {
    GTEST_SKIP() << "this system completes connections past a full backlog";
  }
  // No head byte was written, no body piece handed out and no status read, which are the three
  // signs requestWritten() looks for.
  EXPECT_FALSE(out.error().sent) << errorText(out);
}

// A kept-alive connection that dies after the service read a whole upload
// must not make the upload go out a second time on a fresh connection.
TEST(curlHttpRaw, UploadIsNeverSentTwice) {
  // Counted by the server's handler while the test itself waits in send(), hence atomic. It is
  // declared before the server because the handler refers to it.
  std::atomic<int> uploads{0};
  RawServer server(2, [&uploads](RawConnection& c) {
    if (c.index() == 0) {
      c.readRequest();
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // On the first connection this is the second request, the upload, and the handler then ends
    // without a reply. On a later connection it is the first request, and it would be answered
    // with 200, so a repeated upload would show both as a success and as a count of 2.
    if (c.readRequest().rfind("POST", 0) == 0) ++uploads;
    if (c.index() > 0) c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto client = newCurlHttpClient();
  // Leaves a kept connection behind, for the upload to be sent on.
  ASSERT_TRUE(client->send(rawRequest("GET", server.url() + "/health")));
  HttpRequest upload = rawRequest("POST", server.url() + "/dictate");
  const std::string body(100'000, 'w');
  upload.body = {body};
  const HttpResult out = client->send(upload);
  EXPECT_EQ(failureOf(out), HttpErrorKind::transport);
  // libcurl's own error here is that it could not rewind the body for a second try. noReplyText()
  // replaces it, because the refused rewind is a consequence and the close without a reply is the
  // cause.
  EXPECT_EQ(errorText(out), "Empty reply from server") << "what happened, as on a fresh connection";
  EXPECT_EQ(uploads.load(), 1);
}

}  // namespace
}  // namespace scribelet
