/*
 * Checks where a finished request ends up: in the log lines, among the listed requests or in the
 * count of health probes. Sinks gathers all three. Its answer() takes a request from start to
 * finish without an upload, while the last test holds a record open to look at its entry before
 * the answer.
 */
#include "request_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "wav_test_support.h"

namespace scribelet::devservice {
namespace {

namespace fake = scribelet::testsupport;

// A request log and the lines logged, for records to go to.
struct Sinks {
  RequestLog requests;
  std::vector<std::string> lines;
  // Captures this, so a Sinks must stay where it was made: a copy's log would add to the lines of
  // the first. Records refer to log and requests without owning them, so the Sinks has to outlive
  // them.
  LogSink log = [this](const std::string& line) { lines.push_back(line); };

  void answer(const std::string& method, const std::string& path, int status, const std::string& body) {
    RequestRecord record(method, path, requests, log);
    record.finish(status, body);
  }
};

// A log line without its time: "GET /health 200 ", checked to end in a
// number of ms.
std::string untimed(const std::string& line) {
  // For "GET /health 200 3ms" cut is 16, and the first character after it that is no digit is at
  // 17, two before the end.
  const std::size_t cut = line.find_last_of(' ') + 1;
  EXPECT_EQ(line.find_first_not_of("0123456789", cut), line.size() - 2) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "ms") << line;
  return line.substr(0, cut);
}

TEST(RequestRecord, ListsWhatThePageShowsAndLogsALine) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool logged;
    bool listed;
    std::uint64_t healthProbes;
  };
  // Logging and listing are decided apart. A GET of /_/state with status 200 leaves no trace, but
  // one with 403 is logged; GET /health raises the count, while POST /health is listed like an
  // ordinary request.
  const Case cases[] = {
      {"GET", "/nowhere", 404, true, true, 0},     {"POST", "/dictate", 411, true, true, 0},
      {"GET", "/health", 200, true, false, 1},     {"POST", "/health", 403, true, true, 0},
      {"GET", "/", 200, true, false, 0},           {"GET", "/favicon.ico", 404, true, false, 0},
      {"PUT", "/_/settings", 200, true, false, 0}, {"GET", "/_/state", 200, false, false, 0},  // the page's look-ups
      {"GET", "/_/state", 403, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.status));
    Sinks s;
    s.answer(c.method, c.path, c.status, R"({"error":"x"})");
    ASSERT_EQ(s.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(untimed(s.lines[0]), fmt::format("{} {} {} ", c.method, c.path, c.status));
    }
    const auto changes = s.requests.changesSince(0);
    EXPECT_EQ(changes.healthProbes, c.healthProbes);
    ASSERT_EQ(changes.requests.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    const LoggedRequest& listed = changes.requests[0];
    EXPECT_EQ(listed.method, c.method);
    EXPECT_EQ(listed.path, c.path);
    EXPECT_EQ(listed.status, c.status);
    EXPECT_EQ(listed.reply, keptText(R"({"error":"x"})"));
    EXPECT_EQ(listed.upload, std::nullopt);
  }
}

TEST(RequestRecord, AnUploadIsListedWhileItWaitsAndAnsweredInPlace) {
  Sinks s;
  RequestRecord record("POST", "/dictate", s.requests, s.log);
  record.listUpload(uploadFields(sharedBytes(fake::wav(8000, 0.1)), std::nullopt, "false"));
  auto waiting = s.requests.changesSince(0);
  ASSERT_EQ(waiting.requests.size(), 1u);
  EXPECT_EQ(waiting.requests[0].status, std::nullopt);
  EXPECT_EQ(waiting.requests[0].path, "/dictate");
  EXPECT_TRUE(s.lines.empty());

  // Longer than the 65536 bytes kept of a text, so the entry must hold a cut reply together with
  // the full size of 100000.
  const std::string reply(100'000, 'r');
  record.finish(200, reply);
  // waiting is a copy from before the answer. Asking from its change number finds the entry only
  // because answer() stamped it anew; the equal id shows that finish() completed the entry instead
  // of adding a second.
  const auto answered = s.requests.changesSince(waiting.change);
  ASSERT_EQ(answered.requests.size(), 1u);
  EXPECT_EQ(answered.requests[0].id, waiting.requests[0].id);
  EXPECT_EQ(answered.requests[0].unixMs, waiting.requests[0].unixMs);
  EXPECT_EQ(answered.requests[0].status, 200);
  EXPECT_EQ(answered.requests[0].reply, keptText(reply));
  EXPECT_EQ(answered.requests[0].upload->cleanup, keptText("false"));
  EXPECT_EQ(s.requests.changesSince(0).requests.size(), 1u);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(untimed(s.lines[0]), "POST /dictate 200 ");
}

}  // namespace
}  // namespace scribelet::devservice
