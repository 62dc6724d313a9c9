// Every file in tests/transcripts/ run as written: the built binary against
// the scripted fake service on 127.0.0.1, the host's lines on its standard
// input, its output compared line by line (testing/transcript_run.h).
// tests/transcripts/README.md describes the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/transcript_run.h"

namespace scribelet {
namespace {

namespace fs = std::filesystem;

fs::path transcriptsDir() { return fs::path(SCRIBELET_SOURCE_DIR) / "tests" / "transcripts"; }

// Every transcript, by its path under tests/transcripts/, in name order.
std::vector<std::string> transcriptNames() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = transcriptsDir();
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() != "README.md") {
      names.push_back(it->path().lexically_relative(dir).generic_string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string testNameOf(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

class TranscriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, RunsAsWritten) {
  testsupport::runTranscript((transcriptsDir() / GetParam()).string(), "tests/transcripts/" + GetParam(),
                             "transcript_" + testNameOf(GetParam()) + "_" + std::to_string(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(Files, TranscriptTest, ::testing::ValuesIn(transcriptNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return testNameOf(info.param); });

}  // namespace
}  // namespace scribelet
