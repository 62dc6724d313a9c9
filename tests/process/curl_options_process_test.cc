// The sidecar on a libcurl that refuses an option its safety rests on: here
// an older libcurl without the protocol lists, stood in for by a preloaded
// library. Nothing may reach the service then, not even a redirect target.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using json = nlohmann::json;
using testsupport::dictateLine;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::jsonLinesOf;
using testsupport::replyWith;
using testsupport::runSidecar;
using testsupport::ScriptedReply;
using testsupport::writeRecording;

// AddressSanitizer insists on coming first among the loaded libraries, which
// a preloaded one prevents.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(CurlOptions, RefusedProtocolListSendsNothing) {
#ifndef SCRIBELET_REFUSING_CURL
  GTEST_SKIP() << "needs LD_PRELOAD (not on this system)";
#else
  if (kAddressSanitizer) GTEST_SKIP() << "LD_PRELOAD does not mix with AddressSanitizer";
  FakeService svc;
  svc.on("GET", "/health", {});
  ScriptedReply away = replyWith(307);
  away.headers = {{"Location", "gopher://127.0.0.1:1/"}};
  svc.on("POST", "/dictate", away);
  const std::string wav = writeRecording("refused.wav", "RIFF....WAVE");

  const auto r = runSidecar(svc.url(), "{\"type\":\"health\"}\n" + dictateLine(wav, "j1"), {},
                            {std::string("LD_PRELOAD=") + SCRIBELET_REFUSING_CURL});
  expectCleanExit(r);
  const std::vector<json> messages = jsonLinesOf(r.out);
  ASSERT_FALSE(messages.empty()) << r.out;
  EXPECT_EQ(messages.front()["type"], "ready");
  EXPECT_EQ(messages.front()["healthy"], false);

  json health, terminal;
  for (const json& m : messages) {
    if (m["type"] == "health_result") health = m;
    if (m["type"] == "error" || m["type"] == "result") terminal = m;
  }
  EXPECT_EQ(health.value("ok", true), false) << r.out;
  EXPECT_EQ(terminal.value("type", ""), "error") << r.out;
  EXPECT_EQ(terminal.value("stage", ""), "upload") << r.out;
  const std::string error = terminal.value("error", "");
  EXPECT_EQ(error.rfind("upload: libcurl ", 0), 0u) << error;
  EXPECT_NE(error.find(" refused CURLOPT_PROTOCOLS_STR: "), std::string::npos) << error;

  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(svc.connectionsAccepted(), 0u);
#endif
}

}  // namespace
}  // namespace scribelet
