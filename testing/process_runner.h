// Runs the built scribelet binary as a child process, as a host would, with
// bounded time. For process-level tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace scribelet::testsupport {

struct ProcessResult {
  int exitCode = -1;   // when the process exited
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  std::string out;  // everything on standard output
  std::string err;  // everything on standard error
};

struct ProcessOptions {
  std::string program;            // the binary to run; empty: the built scribelet
  std::vector<std::string> args;  // after the program's name
  // Environment: the parent's, less DICTATION_API_URL and proxy variables,
  // plus these "NAME=value" entries.
  std::vector<std::string> env;
  std::optional<std::string> apiUrl;          // DICTATION_API_URL when set
  std::string input;                          // written to stdin, which is then closed
  std::string workingDir;                     // empty: the test's own
  std::chrono::milliseconds timeout{30'000};  // then the child is killed
  bool closeStdoutEarly = false;              // close our end of stdout at once
  bool closeStderrEarly = false;              // close our end of stderr at once
  bool startWithoutStderr = false;            // start the child with descriptor 2 closed
  std::string stdoutFile;                     // when set, the child's stdout is this file (such as /dev/full)
  bool brokenPipeIgnored = false;             // start the child with SIGPIPE ignored, as such a host would
  // When set, the child's address space is limited to this many bytes
  // (RLIMIT_AS), so that a large allocation fails in it. Sanitizer builds
  // cannot run under such a limit.
  std::optional<std::size_t> addressSpaceLimit;
};

// The path of the scribelet binary under test.
std::string scribeletBinary();

ProcessResult runScribeletProcess(const ProcessOptions& options);

// The sidecar (or, with args, another mode) against url, fed input.
ProcessResult runSidecar(const std::string& url, const std::string& input, std::vector<std::string> args = {},
                         std::vector<std::string> env = {});

// A running child whose stdin is written line by line and whose stdout is
// read line by line, for tests that must interleave.
class InteractiveProcess {
 public:
  explicit InteractiveProcess(const ProcessOptions& options);
  ~InteractiveProcess();  // kills the child if still running
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  void writeLine(const std::string& line);  // appends "\n"
  void write(const std::string& data);      // as it is
  void closeInput();
  void closeOutput();       // closes our end of the child's stdout, as a host that stops reading
  void closeErrorOutput();  // the same for its stderr
  // The running child's peak resident memory so far, in KiB (on macOS its
  // peak footprint); 0 where the system does not tell.
  long peakMemoryKb() const;
  // The next stdout line without its "\n", or nothing at end or after timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for exit (closing stdin first); collects the rest of stdout/stderr.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

}  // namespace scribelet::testsupport
