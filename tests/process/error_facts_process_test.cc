// The facts of a failed dictation, as a host that asks for them with
// "facts": true reads them: who named the stage, whether any byte of the
// request was written, and the status of the service's final reply. The
// same dictation without the key is answered as before, without them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/closed_port.h"
#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/raw_server.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using json = nlohmann::ordered_json;  // keys in the order the line has them
using testsupport::closedPort;
using testsupport::dictateLine;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::RawConnection;
using testsupport::RawServer;
using testsupport::replyWith;
using testsupport::runSidecar;
using testsupport::ScriptedReply;
using testsupport::splitLines;
using testsupport::writeRecording;

// A dictate request for wavPath, asking for the facts or not.
std::string dictateWithFacts(const std::string& wavPath, const std::string& jobId) {
  const std::string plain = dictateLine(wavPath, jobId);
  return plain.substr(0, plain.size() - 2) + ",\"facts\":true}\n";
}

// The job's error message, or an empty object when it has none.
json errorOf(const std::string& out, const std::string& jobId) {
  for (const std::string& line : splitLines(out)) {
    json m = json::parse(line, nullptr, false);
    if (m.is_object() && m.value("type", "") == "error" && m.value("job_id", "") == jobId) return m;
  }
  return json::object();
}

std::vector<std::string> keysOf(const json& m) {
  std::vector<std::string> keys;
  for (const auto& item : m.items()) keys.push_back(item.key());
  return keys;
}

// Answers the health probe; every upload gets what fault does with it.
std::unique_ptr<RawServer> rawService(std::function<void(RawConnection&)> fault) {
  return std::make_unique<RawServer>(16, [fault](RawConnection& c) {
    const std::string head = c.readHead();
    if (head.rfind("GET /health ", 0) == 0) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nup");
    } else if (!head.empty()) {
      fault(c);
    }
  });
}

// A TLS service that reads the client's hello and answers it with reply
// (nothing: it closes).
std::unique_ptr<RawServer> failingHandshake(const std::string& reply) {
  return std::make_unique<RawServer>(16, [reply](RawConnection& c) {
    char hello[4096];
    if (::recv(c.fd(), hello, sizeof hello, 0) > 0 && !reply.empty()) c.send(reply);
  });
}

struct FactsCase {
  std::string name;
  std::string url;
  bool readable = true;  // the recording can be read
  std::string stage;
  std::string origin;
  bool sent;
  std::optional<int> httpStatus;
};

TEST(ErrorFacts, EachFailureStatesWhoNamedTheStageAndWhetherAnythingWasSent) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/named/dictate", replyWith(503, R"({"error":"warming up","stage":"transcribe"})"));
  svc.on("POST", "/unnamed/dictate", replyWith(503));
  svc.on("POST", "/own-name/dictate", replyWith(503, R"({"error":"model down","stage":"network"})"));
  svc.on("POST", "/not-a-transcript/dictate", replyWith(200, "<html>portal</html>"));
  ScriptedReply onward = replyWith(307);
  onward.headers = {{"Location", "http://127.0.0.1:" + std::to_string(closedPort()) + "/dictate"}};
  svc.on("POST", "/redirected/dictate", onward);
  for (const char* path : {"/named", "/unnamed", "/own-name", "/not-a-transcript", "/redirected"}) {
    svc.on("GET", std::string(path) + "/health", replyWith(200));
  }

  RawServer elsewhere(16, [](RawConnection&) {});  // where an ftp:// URL would connect
  const auto resetAfterUpload = rawService([](RawConnection& c) {
    c.readBody();
    c.reset();
  });
  const auto hugeHeader = rawService([](RawConnection& c) {
    c.readBody();
    c.send("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(200'000, 'h') + "\r\n\r\n");
  });
  const auto garbage = failingHandshake("HTTP/1.1 400 Bad Request\r\n\r\nnot TLS at all\r\n");
  const auto closes = failingHandshake("");
  ASSERT_TRUE(elsewhere.listening() && resetAfterUpload->listening() && hugeHeader->listening() &&
              garbage->listening() && closes->listening());
  const std::string tls = "https://127.0.0.1:";

  const std::vector<FactsCase> cases = {
      {"unreadable file", svc.url(), false, "read", "sidecar", false, std::nullopt},
      {"a scheme the client refuses", "ftp://127.0.0.1:" + std::to_string(elsewhere.port()), true, "network", "sidecar",
       false, std::nullopt},
      {"a name that does not resolve", "http://scribelet-facts.invalid:8080", true, "network", "sidecar", false,
       std::nullopt},
      {"a refused port", "http://127.0.0.1:" + std::to_string(closedPort()), true, "network", "sidecar", false,
       std::nullopt},
      {"a TLS handshake answered with garbage", tls + std::to_string(garbage->port()), true, "network", "sidecar",
       false, std::nullopt},
      {"a TLS handshake closed", tls + std::to_string(closes->port()), true, "network", "sidecar", false, std::nullopt},
      {"a reset after the upload was written", resetAfterUpload->url(), true, "network", "sidecar", true, std::nullopt},
      {"a reply header too large", hugeHeader->url(), true, "network", "sidecar", true, std::nullopt},
      {"503 with a stage", svc.url() + "/named", true, "transcribe", "service", true, 503},
      {"503 without a stage", svc.url() + "/unnamed", true, "api", "sidecar", true, 503},
      {"503 naming one of the sidecar's own stages", svc.url() + "/own-name", true, "network", "service", true, 503},
      {"200 that is not a JSON object", svc.url() + "/not-a-transcript", true, "api", "sidecar", true, 200},
      {"307 to a refused port after the first hop", svc.url() + "/redirected", true, "network", "sidecar", true,
       std::nullopt},
  };
  const std::string wav = writeRecording("facts", "RIFF");
  const std::string missing = wav + ".missing";
  for (const FactsCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = tc.readable ? wav : missing;
    const testsupport::ProcessResult r =
        runSidecar(tc.url, dictateWithFacts(path, "facts") + dictateLine(path, "plain"));
    expectCleanExit(r);

    json facts = errorOf(r.out, "facts");
    EXPECT_EQ(facts.value("stage", ""), tc.stage) << facts.dump();
    EXPECT_EQ(facts.value("origin", ""), tc.origin) << facts.dump();
    EXPECT_EQ(facts.value("sent", !tc.sent), tc.sent) << facts.dump();
    ASSERT_EQ(facts.contains("http_status"), tc.httpStatus.has_value()) << facts.dump();
    EXPECT_EQ(facts.value("http_status", 0), tc.httpStatus.value_or(0));
    // The facts follow "error", in this order, and nothing follows them.
    std::vector<std::string> tail = {"error", "origin", "sent"};
    if (tc.httpStatus) tail.push_back("http_status");
    const std::vector<std::string> keys = keysOf(facts);
    ASSERT_GE(keys.size(), tail.size()) << facts.dump();
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(tail.size()), keys.end()), tail)
        << facts.dump();

    // Without the key: the same message without the facts. (Its texts may
    // differ in a time that libcurl names.)
    json plain = errorOf(r.out, "plain");
    for (const char* key : {"origin", "sent", "http_status", "ms"}) facts.erase(key);
    plain.erase("ms");
    EXPECT_EQ(keysOf(plain), keysOf(facts)) << plain.dump();
    EXPECT_EQ(plain.value("stage", ""), tc.stage);
  }
}

}  // namespace
}  // namespace scribelet
