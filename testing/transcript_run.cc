/*
 * Plays a parsed transcript against a real sidecar process and a fake service, and reports each
 * difference at the transcript's own line. The files and the scripted replies are put in place
 * first, then the child is fed its input while its output is collected, and the comparisons follow
 * once it has been waited for. Placeholders such as {url} are filled in at the moment of use from
 * values fixed when the runner is constructed. Most differences are non-fatal failures, so one run
 * can show mismatches in the output, the exit status and the requests together.
 */
#include "testing/transcript_run.h"
#include "testing/closed_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "testing/elapsed_text.h"
#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/test_support.h"
#include "testing/transcript.h"

namespace scribelet::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Values = std::vector<std::pair<std::string, std::string>>;

// A whole transcript runs within this time; each awaited line within it too.
constexpr std::chrono::seconds kRunLimit{60};

// A line as a failure message shows it: a long one cut short.
std::string clipped(const std::string& line) {
  constexpr std::size_t kShown = 400;
  if (line.size() <= kShown) return line;
  // The full size is added, so two long lines that look alike up to the cut can still be told
  // apart by length.
  return line.substr(0, kShown) + "... (" + std::to_string(line.size()) + " bytes)";
}

std::string numbered(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += "  " + std::to_string(i + 1) + ": " + clipped(lines[i]) + "\n";
  return text.empty() ? "  (nothing)\n" : text;
}

// The folder for the files the requests name, removed with this.
class ScratchFolder {
 public:
  // Clearing first removes what an earlier run may have left under the same name.
  explicit ScratchFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ScratchFolder() {
    // With an error code, a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// What the sidecar wrote, as the host saw it.
struct HostSide {
  // Lines read during the session come first, then those from the process result.
  std::vector<std::string> out;
  std::vector<TranscriptLine> expectedOut;
  ProcessResult result;
};

// Runs one transcript once. It refers to the caller's Transcript, which must outlive it.
class TranscriptRunner {
 public:
  TranscriptRunner(std::string shown, const Transcript& t, const fs::path& dir)
      : shown_(std::move(shown)),
        t_(t),
        dir_(dir),
        values_{{"url", svc_.url()},
                {"port", std::to_string(svc_.port())},
                {"closed-url", "http://127.0.0.1:" + std::to_string(closedPort())},
                {"dir", dir.string()}} {}

  void run() {
    // Files come first because writeFiles also fills files_, which the part checks need. Replies
    // must be scripted before playHost starts the child that may ask for them.
    writeFiles();
    scriptReplies();
    const HostSide host = playHost();
    checkProcess(host);
    if (t_.requestsChecked) checkRequests();
    if (t_.connections && svc_.connectionsAccepted() != *t_.connections) {
      ADD_FAILURE_AT(shown_.c_str(), t_.connectionsLine)
          << "the service accepted " << svc_.connectionsAccepted() << " connections";
    }
  }

 private:
  std::string fill(const std::string& s) const { return fillIn(s, values_); }

  // Where to report a failure that has no line of its own; 1 when the transcript has no steps.
  int lastLine() const { return t_.steps.empty() ? 1 : t_.steps.back().line.line; }

  // Expected lines against actual ones, both with elapsed times zeroed;
  // reports the first difference.
  void compare(const char* stream, const std::vector<TranscriptLine>& expected, const std::vector<std::string>& actual,
               const Values& values, int lastLine) const {
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
      if (i >= expected.size()) {
        ADD_FAILURE_AT(shown_.c_str(), lastLine) << stream << " has more lines than expected, from line " << i + 1
                                                 << ": " << clipped(actual[i]) << "\nwhole " << stream << ":\n"
                                                 << numbered(actual);
        return;
      }
      // Values go in before the times are zeroed, so elapsed times that come from a value are
      // treated like those in the actual line.
      const std::string want = zeroElapsed(fillIn(expected[i].text, values));
      if (i >= actual.size()) {
        ADD_FAILURE_AT(shown_.c_str(), expected[i].line)
            << stream << " ended after " << actual.size() << " lines; expected next:\n  " << clipped(want) << "\nwhole "
            << stream << ":\n"
            << numbered(actual);
        return;
      }
      const std::string got = zeroElapsed(actual[i]);
      if (!lineMatches(want, got)) {
        ADD_FAILURE_AT(shown_.c_str(), expected[i].line)
            << stream << " line " << i + 1 << " differs\n  expected: " << clipped(want)
            << "\n  actual:   " << clipped(got) << "\nwhole " << stream << ":\n"
            << numbered(actual);
        return;
      }
    }
  }

  // Each file into the scratch folder; its bytes become {file NAME}, for
  // request parts.
  void writeFiles() {
    for (const auto& f : t_.files) {
      // A size of 10 gives "RIFF" and 6 zero bytes; a size of 2 gives "RI" and none. The min keeps
      // the unsigned subtraction from wrapping for sizes below 4.
      std::string bytes =
          f.sized ? std::string("RIFF").substr(0, f.size) + std::string(f.size - std::min<std::size_t>(4, f.size), '\0')
                  : fill(f.bytes);
      // The stream is a temporary, so the file is flushed and closed by the end of this statement,
      // before the child can open it.
      std::ofstream(dir_ / f.name, std::ios::binary) << bytes;
      files_.emplace_back("file " + f.name, std::move(bytes));
    }
  }

  // The service's replies, by "METHOD path", in file order.
  void scriptReplies() {
    std::map<std::string, std::vector<ScriptedReply>> scripts;
    std::vector<std::pair<std::string, std::string>> endpoints;
    for (const auto& r : t_.replies) {
      ScriptedReply reply;
      reply.status = r.status;
      reply.body = fill(r.body);
      reply.gzip = r.gzip;
      for (const auto& [name, value] : r.headers) reply.headers.emplace_back(name, fill(value));
      auto& list = scripts[r.method + " " + r.path];
      // An empty list marks the first reply for this endpoint. Replies for POST /a, GET /b and
      // POST /a give two endpoints, the first with two replies in its sequence.
      if (list.empty()) endpoints.emplace_back(r.method, r.path);
      list.push_back(std::move(reply));
    }
    for (const auto& [method, path] : endpoints) svc_.onSequence(method, path, scripts[method + " " + path]);
  }

  // The host: before each line it writes, it waits for the output lines
  // written above it; after the last it closes the sidecar's input.
  HostSide playHost() {
    ProcessOptions options;
    if (t_.apiUrl) options.apiUrl = fill(*t_.apiUrl);
    for (const auto& e : t_.env) options.env.push_back(fill(e));
    for (const auto& a : t_.args) options.args.push_back(fill(a));

    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    // Every wait draws on the same deadline, so a slow early line leaves less time for later ones.
    // The result stops at 0 instead of going negative.
    auto left = [&deadline] {
      return std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    InteractiveProcess child(options);
    HostSide host;
    std::vector<std::string>& out = host.out;
    std::vector<TranscriptLine>& expectedOut = host.expectedOut;
    // Cleared when an awaited line does not come, so later writes go out without waiting again.
    bool waiting = true;
    for (const auto& step : t_.steps) {
      if (!step.write) {
        expectedOut.push_back(step.line);
        continue;
      }
      // Waiting goes by the number of lines, not their content: with two '<' lines above a '>'
      // line, two lines are read before the write. A wrong line is therefore found later, by
      // checkProcess.
      while (waiting && out.size() < expectedOut.size()) {
        std::optional<std::string> line = child.readLine(left());
        if (!line) {
          ADD_FAILURE_AT(shown_.c_str(), step.line.line)
              << "standard output stopped after " << out.size() << " lines, before this line was written; "
              << expectedOut.size() << " were expected above it";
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
    // The end of input must come before the wait, or a child that reads until its input ends would
    // not exit.
    child.closeInput();
    host.result = child.wait(left());
    // These follow the lines already read. An unfinished last line carries the "<no line feed>"
    // mark from splitLines and so differs from the same line complete.
    for (std::string& line : splitLines(host.result.out)) out.push_back(std::move(line));
    return host;
  }

  // Standard output, standard error and the exit status.
  void checkProcess(const HostSide& host) const {
    const ProcessResult& r = host.result;
    compare("standard output", host.expectedOut, host.out, values_, lastLine());
    if (t_.stderrChecked) {
      // With "stderr empty" and no '!' lines the expected list is empty, and any line on standard
      // error is a difference. It is then reported at the last step.
      compare("standard error", t_.stderrLines, splitLines(r.err), values_,
              t_.stderrLines.empty() ? lastLine() : t_.stderrLines.back().line);
    }
    EXPECT_FALSE(r.timedOut) << shown_ << ": still running after " << kRunLimit.count() << " s";
    EXPECT_EQ(r.termSignal, 0) << shown_ << ": ended by a signal";
    if (r.exitCode != t_.exitStatus) {
      ADD_FAILURE_AT(shown_.c_str(), t_.exitLine)
          << "exit status " << r.exitCode << ", expected " << t_.exitStatus << "\nstandard error:\n"
          << r.err;
    }
  }

  // The requests the service received, in order, against the file's.
  void checkRequests() const {
    const auto requests = svc_.requests();
    std::string received;
    for (const auto& req : requests) received += "  " + req.method + " " + req.path + "\n";
    if (received.empty()) received = "  (nothing)\n";
    // Requests are paired by position. A wrong method or path skips that pair's checks and goes on
    // to the next, while a missing or surplus request ends the loop, since nothing is left to
    // pair.
    for (std::size_t i = 0; i < std::max(requests.size(), t_.requests.size()); ++i) {
      if (i >= t_.requests.size()) {
        ADD_FAILURE_AT(shown_.c_str(), lastLine()) << "the service received more requests than expected:\n" << received;
        break;
      }
      const auto& want = t_.requests[i];
      if (i >= requests.size()) {
        ADD_FAILURE_AT(shown_.c_str(), want.line) << "the service received only " << requests.size() << " requests:\n"
                                                  << received;
        break;
      }
      const auto& got = requests[i];
      if (got.method != want.method || got.path != fill(want.path)) {
        ADD_FAILURE_AT(shown_.c_str(), want.line)
            << "request " << i + 1 << " was " << got.method << " " << got.path << "\nreceived:\n"
            << received;
        continue;
      }
      checkRequest(i + 1, want, got);
    }
  }

  // The header, no-header and part lines of one request.
  void checkRequest(std::size_t number, const TranscriptRequest& want, const RecordedRequest& got) const {
    // A copy, so that {length} stands for this request's body size and does not carry over to
    // another request.
    Values own = values_;
    own.emplace_back("length", std::to_string(got.body.size()));
    std::vector<TranscriptLine> wantParts;
    for (const auto& check : want.checks) {
      const std::string_view c = check.text;
      if (c.substr(0, 7) == "header ") {
        // The parser accepted this line only with a ": " in it, so colon is valid. In "header A:
        // b" it is 8, which gives the one-character name at 7 and the value from 10.
        const std::size_t colon = c.find(": ");
        const std::string name(c.substr(7, colon - 7));
        const std::string value = fillIn(std::string(c.substr(colon + 2)), own);
        // Presence is tested separately, so an absent header fails even when the expected value is
        // just "{...}".
        if (!got.hasHeader(name) || !lineMatches(value, got.header(name))) {
          ADD_FAILURE_AT(shown_.c_str(), check.line)
              << "request " << number << " header " << name << "\n  expected: " << value
              << "\n  actual:   " << (got.hasHeader(name) ? got.header(name) : "(none)");
        }
      } else if (c.substr(0, 10) == "no header ") {
        const std::string name(c.substr(10));
        if (got.hasHeader(name)) {
          ADD_FAILURE_AT(shown_.c_str(), check.line)
              << "request " << number << " has header " << name << ": " << got.header(name);
        }
      } else {  // "part NAME ... = CONTENT"
        const std::string part(c.substr(5));
        const std::size_t eq = part.find(" = ");
        // Escapes are resolved before the file bytes go in, so a '%' inside a file is not taken
        // for one. The finished content is escaped again to match the form that multipartParts
        // returns.
        std::string content = unescapeBytes(part.substr(eq + 3));
        content = fillIn(fillIn(content, files_), own);
        wantParts.push_back({check.line, fill(part.substr(0, eq)) + " = " + escapeBytes(content)});
      }
    }
    // Without part lines the body is not examined, so a request that is no form passes here.
    if (wantParts.empty()) return;
    const std::string type = got.header("Content-Type");
    const std::string lead = "multipart/form-data; boundary=";
    // rfind from position 0 can match only at the start, which makes it a prefix test. Whatever
    // follows the lead is taken as the boundary.
    const auto parts = type.rfind(lead, 0) == 0 ? multipartParts(got.body, type.substr(lead.size())) : std::nullopt;
    if (!parts) {
      ADD_FAILURE_AT(shown_.c_str(), want.line)
          << "request " << number << " is not a multipart form as sent by the sidecar; Content-Type: " << type << "\n"
          << escapeBytes(got.body.substr(0, 2000));
      return;
    }
    // The values are already filled in, hence the empty list. Escaping leaves "{...}" intact, so a
    // part line that ends in it still matches by prefix.
    compare(("the parts of request " + std::to_string(number)).c_str(), wantParts, *parts, {}, want.line);
  }

  std::string shown_;
  const Transcript& t_;
  fs::path dir_;
  FakeService svc_;
  // Built from the service's URL and port, so svc_ must stay declared above it: members are
  // initialised in declaration order.
  Values values_;
  Values files_;  // {file NAME}: a file's bytes, in request parts
};

}  // namespace

void runTranscript(const std::string& path, const std::string& shown, const std::string& scratchName) {
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT returns from this function, so no process is started for a file that is
  // unreadable or malformed.
  ASSERT_TRUE(in) << shown << ": cannot read";
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  const std::optional<Transcript> parsed = parseTranscript(shown, text.str(), error);
  ASSERT_TRUE(parsed) << error;

  // Declared before the runner is created, so the folder is removed after the runner and its
  // service are gone.
  const ScratchFolder dir(fs::path(::testing::TempDir()) / scratchName);
  TranscriptRunner(shown, *parsed, dir.path()).run();
}

}  // namespace scribelet::testsupport
