// Every file in tests/transcripts/ run as written: the built binary against
// the scripted fake service on 127.0.0.1, the host's lines on its standard
// input, its output compared line by line. tests/transcripts/README.md
// describes the format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/elapsed_text.h"
#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/transcript.h"

namespace scribelet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::InteractiveProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ScriptedReply;
using testsupport::Transcript;
using testsupport::TranscriptLine;
using testsupport::zeroElapsed;
using Values = std::vector<std::pair<std::string, std::string>>;

// A whole transcript runs within this time; each awaited line within it too.
constexpr std::chrono::seconds kRunLimit{60};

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

// Lines without their line feeds; an unfinished last line is marked.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
  return out;
}

// A line as a failure message shows it: a long one cut short.
std::string clipped(const std::string& line) {
  constexpr std::size_t kShown = 400;
  if (line.size() <= kShown) return line;
  return line.substr(0, kShown) + "... (" + std::to_string(line.size()) + " bytes)";
}

std::string numbered(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += "  " + std::to_string(i + 1) + ": " + clipped(lines[i]) + "\n";
  return text.empty() ? "  (nothing)\n" : text;
}

class TranscriptRun {
 public:
  explicit TranscriptRun(std::string shown) : shown_(std::move(shown)) {}

  // Expected lines against actual ones, both with elapsed times zeroed;
  // reports the first difference.
  void compare(const char* stream, const std::vector<TranscriptLine>& expected, const std::vector<std::string>& actual,
               const Values& values, int lastLine) const {
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
      if (i >= expected.size()) {
        ADD_FAILURE_AT(shown_.c_str(), lastLine) << stream << " has more lines than expected, from line "
                                                 << i + 1 << ": " << clipped(actual[i]) << "\nwhole " << stream << ":\n"
                                                 << numbered(actual);
        return;
      }
      const std::string want = zeroElapsed(testsupport::fillIn(expected[i].text, values));
      if (i >= actual.size()) {
        ADD_FAILURE_AT(shown_.c_str(), expected[i].line)
            << stream << " ended after " << actual.size()
            << " lines; expected next:\n  " << clipped(want) << "\nwhole " << stream << ":\n" << numbered(actual);
        return;
      }
      const std::string got = zeroElapsed(actual[i]);
      if (!testsupport::lineMatches(want, got)) {
        ADD_FAILURE_AT(shown_.c_str(), expected[i].line)
            << stream << " line " << i + 1 << " differs\n  expected: " << clipped(want)
            << "\n  actual:   " << clipped(got) << "\nwhole " << stream << ":\n" << numbered(actual);
        return;
      }
    }
  }

 private:
  std::string shown_;
};

class TranscriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, RunsAsWritten) {
  const std::string shown = "tests/transcripts/" + GetParam();
  const TranscriptRun run(shown);
  std::ifstream in(transcriptsDir() / GetParam(), std::ios::binary);
  ASSERT_TRUE(in) << shown << ": cannot read";
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  const std::optional<Transcript> parsed = testsupport::parseTranscript(shown, text.str(), error);
  ASSERT_TRUE(parsed) << error;
  const Transcript& t = *parsed;

  // The scratch folder for the files the requests name.
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("transcript_" + testNameOf(GetParam()) + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct RemoveAfter {
    fs::path dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeAfter{dir};

  FakeService svc;
  Values values = {{"url", svc.url()},
                   {"port", std::to_string(svc.port())},
                   {"closed-url", "http://127.0.0.1:" + std::to_string(testsupport::closedPort())},
                   {"dir", dir.string()}};
  auto fill = [&values](const std::string& s) { return testsupport::fillIn(s, values); };

  Values files;  // {file NAME}: a file's bytes, in request parts
  for (const auto& f : t.files) {
    std::string bytes = f.sized ? std::string("RIFF").substr(0, f.size) + std::string(f.size - std::min<std::size_t>(4, f.size), '\0')
                                : fill(f.bytes);
    std::ofstream(dir / f.name, std::ios::binary) << bytes;
    files.emplace_back("file " + f.name, std::move(bytes));
  }

  std::map<std::string, std::vector<ScriptedReply>> scripts;  // by "METHOD path", in file order
  std::vector<std::pair<std::string, std::string>> endpoints;
  for (const auto& r : t.replies) {
    ScriptedReply reply;
    reply.status = r.status;
    reply.body = fill(r.body);
    reply.gzip = r.gzip;
    for (const auto& [name, value] : r.headers) reply.headers.emplace_back(name, fill(value));
    auto& list = scripts[r.method + " " + r.path];
    if (list.empty()) endpoints.emplace_back(r.method, r.path);
    list.push_back(std::move(reply));
  }
  for (const auto& [method, path] : endpoints) svc.onSequence(method, path, scripts[method + " " + path]);

  ProcessOptions options;
  if (t.apiURL) options.apiURL = fill(*t.apiURL);
  for (const auto& e : t.env) options.env.push_back(fill(e));
  for (const auto& a : t.args) options.args.push_back(fill(a));

  // The host: before each line it writes, it waits for the output lines
  // written above it; after the last it closes the sidecar's input.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  auto left = [&deadline] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  InteractiveProcess child(options);
  std::vector<std::string> out;
  std::vector<TranscriptLine> expectedOut;
  bool waiting = true;
  for (const auto& step : t.steps) {
    if (!step.write) {
      expectedOut.push_back(step.line);
      continue;
    }
    while (waiting && out.size() < expectedOut.size()) {
      std::optional<std::string> line = child.readLine(left());
      if (!line) {
        ADD_FAILURE_AT(shown.c_str(), step.line.line)
            << "standard output stopped after " << out.size()
            << " lines, before this line was written; " << expectedOut.size() << " were expected above it";
        waiting = false;  // the rest is compared below
        break;
      }
      out.push_back(std::move(*line));
    }
    const std::string data = fill(step.line.text);
    if (step.lineFeed) {
      child.writeLine(data);
    } else {
      child.write(data);
    }
  }
  child.closeInput();
  const ProcessResult r = child.wait(left());
  for (std::string& line : linesOf(r.out)) out.push_back(std::move(line));

  const int lastLine = t.steps.empty() ? 1 : t.steps.back().line.line;
  run.compare("standard output", expectedOut, out, values, lastLine);
  if (t.stderrChecked) {
    run.compare("standard error", t.stderrLines, linesOf(r.err), values,
                t.stderrLines.empty() ? lastLine : t.stderrLines.back().line);
  }
  EXPECT_FALSE(r.timedOut) << shown << ": still running after " << kRunLimit.count() << " s";
  EXPECT_EQ(r.termSignal, 0) << shown << ": ended by a signal";
  if (r.exitCode != t.exitStatus) {
    ADD_FAILURE_AT(shown.c_str(), t.exitLine) << "exit status " << r.exitCode
                                              << ", expected " << t.exitStatus << "\nstandard error:\n" << r.err;
  }

  const auto requests = svc.requests();
  if (t.requestsChecked) {
    std::string received;
    for (const auto& req : requests) received += "  " + req.method + " " + req.path + "\n";
    if (received.empty()) received = "  (nothing)\n";
    for (std::size_t i = 0; i < std::max(requests.size(), t.requests.size()); ++i) {
      if (i >= t.requests.size()) {
        ADD_FAILURE_AT(shown.c_str(), lastLine) << "the service received more requests than expected:\n"
                                                << received;
        break;
      }
      const auto& want = t.requests[i];
      if (i >= requests.size()) {
        ADD_FAILURE_AT(shown.c_str(), want.line) << "the service received only "
                                                 << requests.size() << " requests:\n" << received;
        break;
      }
      const auto& got = requests[i];
      if (got.method != want.method || got.path != fill(want.path)) {
        ADD_FAILURE_AT(shown.c_str(), want.line) << "request " << i + 1 << " was "
                                                 << got.method << " " << got.path << "\nreceived:\n" << received;
        continue;
      }
      Values own = values;
      own.emplace_back("length", std::to_string(got.body.size()));
      std::vector<TranscriptLine> wantParts;
      for (const auto& check : want.checks) {
        const std::string_view c = check.text;
        if (c.substr(0, 7) == "header ") {
          const std::size_t colon = c.find(": ");
          const std::string name(c.substr(7, colon - 7));
          const std::string value = testsupport::fillIn(std::string(c.substr(colon + 2)), own);
          if (!got.hasHeader(name) || !testsupport::lineMatches(value, got.header(name))) {
            ADD_FAILURE_AT(shown.c_str(), check.line)
                << "request " << i + 1 << " header " << name << "\n  expected: " << value
                << "\n  actual:   " << (got.hasHeader(name) ? got.header(name) : "(none)");
          }
        } else if (c.substr(0, 10) == "no header ") {
          const std::string name(c.substr(10));
          if (got.hasHeader(name)) {
            ADD_FAILURE_AT(shown.c_str(), check.line) << "request " << i + 1
                                                      << " has header " << name << ": " << got.header(name);
          }
        } else {  // "part NAME ... = CONTENT"
          const std::string part(c.substr(5));
          const std::size_t eq = part.find(" = ");
          std::string content = testsupport::unescapeBytes(part.substr(eq + 3));
          content = testsupport::fillIn(testsupport::fillIn(content, files), own);
          wantParts.push_back({check.line, fill(part.substr(0, eq)) + " = " + testsupport::escapeBytes(content)});
        }
      }
      if (wantParts.empty()) continue;
      const std::string type = got.header("Content-Type");
      const std::string lead = "multipart/form-data; boundary=";
      const auto parts = type.rfind(lead, 0) == 0
                             ? testsupport::multipartParts(got.body, type.substr(lead.size()))
                             : std::nullopt;
      if (!parts) {
        ADD_FAILURE_AT(shown.c_str(), want.line) << "request " << i + 1
                                                 << " is not a multipart form as sent by the sidecar; Content-Type: "
                                                 << type << "\n" << testsupport::escapeBytes(got.body.substr(0, 2000));
        continue;
      }
      run.compare(("the parts of request " + std::to_string(i + 1)).c_str(), wantParts, *parts, {}, want.line);
    }
  }
  if (t.connections && svc.connectionsAccepted() != *t.connections) {
    ADD_FAILURE_AT(shown.c_str(), t.connectionsLine) << "the service accepted "
                                                     << svc.connectionsAccepted() << " connections";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TranscriptTest, ::testing::ValuesIn(transcriptNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return testNameOf(info.param); });

}  // namespace
}  // namespace scribelet
