/*
 * Builds request lines and takes the sidecar's output apart for the process tests. Strings go
 * through the JSON library's dump, so quotes and backslashes in a path or job id arrive escaped.
 * Problems are reported with EXPECT macros, so a test carries on after one.
 */
#include "testing/test_support.h"

#include <gtest/gtest.h>

namespace scribelet::testsupport {

using json = nlohmann::json;

std::string dictateLine(std::string_view wavPath, std::string_view jobId) {
  std::string line = R"({"type":"dictate",)";
  if (!jobId.empty()) line += R"("job_id":)" + json(jobId).dump() + ",";
  line += R"("wav_path":)" + json(wavPath).dump() + "}\n";
  return line;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    lines.emplace_back(text.substr(start, lf - start));
  }
  // "a\nb" gives "a" and "b<no line feed>"; "a\n" gives just "a", because start then equals the
  // size.
  if (start < text.size()) lines.push_back(std::string(text.substr(start)) + "<no line feed>");
  return lines;
}

std::vector<json> jsonLinesOf(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "the last line has no line feed";
  std::vector<json> messages;
  for (const std::string& line : splitLines(out)) {
    // With false, a parse error yields a discarded value instead of an exception.
    json m = json::parse(line, nullptr, false);
    EXPECT_TRUE(m.is_object()) << "not a JSON object in UTF-8: " << line.substr(0, 300);
    messages.push_back(m.is_object() ? std::move(m) : json::object());
  }
  return messages;
}

void expectCleanExit(const ProcessResult& r) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace scribelet::testsupport
