#include "session/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/recording_streams.h"

namespace scribelet {
namespace {

using testsupport::FakeHttpClient;

using namespace std::chrono_literals;

class Selftest : public ::testing::Test {
 protected:
  void SetUp() override {
    wavPath = ::testing::TempDir() + "selftest_" + std::to_string(::getpid()) + ".wav";
    std::ofstream(wavPath, std::ios::binary) << "RIFF";
  }
  void TearDown() override { ::unlink(wavPath.c_str()); }

  int run(std::vector<HttpResult> answers, std::vector<std::string> args, const std::string& url = "http://svc.test/") {
    auto fake = std::make_unique<FakeHttpClient>();
    fake->sent = &sent;
    fake->answers.assign(answers.begin(), answers.end());
    auto client = newApiClient(url, std::move(fake));
    return runSelftest(*client, ShownUrl(url), args, out, testsupport::steppingClock(7ms));
  }

  std::string wavPath;
  testsupport::StringStream out;
  std::vector<testsupport::SentRequest> sent;
};

TEST_F(Selftest, PassingReport) {
  int status = run({FakeHttpClient::reply(200, ""),
                    FakeHttpClient::reply(200, R"({"raw_text":"um hi\tthere","cleaned_text":"Hi \"there\"."})")},
                   {wavPath, "ignored"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.text,
            "== scribelet selftest ==\nAPI: http://svc.test/\n\n"
            "[1/2] GET /health ... ok (200)\n"
            "[2/2] POST /dictate (" +
                wavPath +
                ") ... ok in 7ms\n\n"
                "  raw_text:     \"um hi\\tthere\"\n"
                "  cleaned_text: \"Hi \\\"there\\\".\"\n\n"
                "PASS \xE2\x80\x94 API is working.\n");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body.find("name=\"cleanup\""), std::string::npos);
  EXPECT_EQ(sent[1].body.find("name=\"dictation_options\""), std::string::npos);
}

TEST_F(Selftest, EachFailureEndsTheReport) {
  const std::string head = "== scribelet selftest ==\nAPI: http://svc.test/\n\n[1/2] GET /health ... ";
  struct {
    const char* name;
    std::vector<HttpResult> answers;
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {"health",
       {FakeHttpClient::reply(204, "")},
       {"/nonexistent.wav"},
       "FAIL (no 200 from http://svc.test//health)\n"},
      {"read",
       {FakeHttpClient::reply(200, "")},
       {""},
       "ok (200)\n[2/2] POST /dictate () ... FAIL (read : open : No such file or directory)\n"},
      {"upload",
       {FakeHttpClient::reply(200, ""), FakeHttpClient::reply(500, R"({"error":"bad audio","stage":"decode"})")},
       {wavPath},
       "ok (200)\n[2/2] POST /dictate (" + wavPath + ") ... FAIL (decode: API returned 500: bad audio)\n"},
  };
  for (const auto& c : cases) {
    out.text.clear();
    sent.clear();
    EXPECT_EQ(run(c.answers, c.args), 1) << c.name;
    EXPECT_EQ(out.text, head + c.tail) << c.name;
  }
}

}  // namespace
}  // namespace scribelet
