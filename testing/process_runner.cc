#include "testing/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/poll_wait.h"
#include "testing/test_fds.h"
#include "text/ascii.h"

extern char** environ;

namespace scribelet::testsupport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one line may take to go into the child's stdin.
constexpr std::chrono::seconds kWriteLimit{30};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are closed on exec and lie above the standard
// descriptors, so that placing them on 0, 1 and 2 in the child cannot
// overwrite one another.
bool makePipe(int fds[2]) {
  int raw[2];
  if (!pipeCloseOnExec(raw)) return false;
  for (int i = 0; i < 2; ++i) {
    fds[i] = raw[i];
    if (raw[i] < 3) {
      fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
      ::close(raw[i]);
    }
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  closeFd(fds[0]);
  closeFd(fds[1]);
  return false;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool isProxyVariable(std::string_view name) {
  constexpr std::string_view suffix = "_proxy";
  if (name.size() < suffix.size()) return false;
  const std::string_view end = name.substr(name.size() - suffix.size());
  return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) { return asciiLower(a) == b; });
}

// Sets entry "NAME=value" in env, replacing an entry of the same name.
void setEntry(std::vector<std::string>& env, const std::string& entry) {
  for (std::string& old : env) {
    if (nameOf(old) == nameOf(entry)) {
      old = entry;
      return;
    }
  }
  env.push_back(entry);
}

// The parent's environment without the service URL and without any proxy
// setting (http_proxy, HTTPS_PROXY, all_proxy, no_proxy, ...), plus the
// test's own entries.
std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = nameOf(*e);
    if (name == "DICTATION_API_URL" || isProxyVariable(name)) continue;
    env.emplace_back(*e);
  }
  for (const std::string& entry : options.env) setEntry(env, entry);
  if (options.apiUrl) setEntry(env, "DICTATION_API_URL=" + *options.apiUrl);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  int pid = -1;
  int in = -1, out = -1, err = -1;  // our ends: the child's stdin, stdout, stderr
  std::string failure;              // why the child could not be started
};

Spawned spawnChild(const ProcessOptions& options) {
  // Writing to a child that has gone must give EPIPE, not end the tests.
  ignoreBrokenPipeSignals();
  Spawned child;
  const std::string program = options.program.empty() ? scribeletBinary() : options.program;
  if (program.empty()) {
    child.failure = "no scribelet binary: SCRIBELET_BINARY is not set";
    return child;
  }

  // Everything the child needs is prepared before fork: after it, the child
  // of a threaded process may only make async-signal-safe calls.
  std::vector<std::string> argTexts{program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(argTexts);
  std::vector<std::string> envTexts = childEnvironment(options);
  std::vector<char*> envp = pointers(envTexts);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  const bool ignorePipe = options.brokenPipeIgnored;
  const bool noStderr = options.startWithoutStderr;
  const bool limitAddressSpace = options.addressSpaceLimit.has_value();
  struct rlimit addressSpace {};
  if (limitAddressSpace) addressSpace.rlim_cur = addressSpace.rlim_max = *options.addressSpaceLimit;
  struct sigaction ignored = byDefault;
  ignored.sa_handler = SIG_IGN;

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  int outFile = -1;
  auto closeAll = [&] {
    for (int* p : {in, out, err, status}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    closeFd(outFile);
  };
  if (!makePipe(in) || !makePipe(out) || !makePipe(err) || !makePipe(status)) {
    child.failure = std::string("pipe: ") + std::strerror(errno);
    closeAll();
    return child;
  }
  if (!options.stdoutFile.empty()) {
    outFile = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (outFile < 0) {
      child.failure = "open " + options.stdoutFile + ": " + std::strerror(errno);
      closeAll();
      return child;
    }
  }
  const int childOut = outFile >= 0 ? outFile : out[1];
  // A stream the host closes at once has no reader from the child's start:
  // its first write already finds none.
  if (options.closeStdoutEarly) closeFd(out[0]);
  if (options.closeStderrEarly) closeFd(err[0]);

  // No other thread of the tests opens a descriptor while the child is
  // forked: each is marked close-on-exec before the child can copy it.
  descriptorLock().lock();
  const pid_t pid = ::fork();
  if (pid != 0) descriptorLock().unlock();
  if (pid < 0) {
    child.failure = std::string("fork: ") + std::strerror(errno);
    closeAll();
    return child;
  }
  if (pid == 0) {
    // The child starts as a host would start it: no blocked signals, every
    // disposition at its default (a broken pipe ends it), unless the test
    // starts it as a host that ignores SIGPIPE.
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &byDefault, nullptr);
    if (ignorePipe) ::sigaction(SIGPIPE, &ignored, nullptr);
    if ((!limitAddressSpace || ::setrlimit(RLIMIT_AS, &addressSpace) == 0) && ::dup2(in[0], 0) >= 0 &&
        ::dup2(childOut, 1) >= 0 && (noStderr ? ::close(2) == 0 : ::dup2(err[1], 2) >= 0) &&
        (!dir || ::chdir(dir) == 0)) {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    const int why = errno;
    (void)!::write(status[1], &why, sizeof why);
    ::_exit(127);
  }

  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(outFile);
  closeFd(err[1]);
  closeFd(status[1]);
  // The status pipe closes unread at a successful exec; otherwise it holds
  // the errno of the failed step.
  int why = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &why, sizeof why);
  } while (n < 0 && errno == EINTR);
  closeFd(status[0]);
  if (n == static_cast<ssize_t>(sizeof why)) {
    child.failure = "cannot start " + program + ": " + std::strerror(why);
  }

  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  for (int fd : {child.in, child.out, child.err}) {
    if (fd >= 0) setBlocking(fd, false);
  }
  return child;
}

// Our ends of the child's standard streams, with what has come out so far
// and what is still to go in.
struct ChildStreams {
  int& in;
  int& out;
  int& err;
  std::string& outBuf;
  std::string& errBuf;
  std::string_view pending;
};

// Reads what is there; closes fd at end of output.
void drain(int& fd, std::string& buf) {
  char chunk[65536];
  for (int i = 0; fd >= 0 && i < 64; ++i) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeFd(fd);  // end of output, or it failed
  }
}

// Waits until input can be written or output read, or until the deadline,
// and moves what it can. False once the deadline has passed.
bool pump(ChildStreams& s, SteadyClock::time_point deadline) {
  if (SteadyClock::now() >= deadline) return false;
  pollfd fds[3];
  int n = 0;
  const bool writing = s.in >= 0 && !s.pending.empty();
  if (writing) fds[n++] = {s.in, POLLOUT, 0};
  if (s.out >= 0) fds[n++] = {s.out, POLLIN, 0};
  if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
  if (n == 0) return true;
  const int ready = ::poll(fds, n, pollTimeout(deadline));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return SteadyClock::now() < deadline;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (writing && fds[i].fd == s.in) {
      const std::size_t size = std::min<std::size_t>(s.pending.size(), 65536);
      const ssize_t wrote = ::write(s.in, s.pending.data(), size);
      if (wrote > 0) {
        s.pending.remove_prefix(static_cast<std::size_t>(wrote));
      } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        s.pending = {};  // the child stopped reading (EPIPE): the rest is dropped
        closeFd(s.in);
      }
    } else if (fds[i].fd == s.out) {
      drain(s.out, s.outBuf);
    } else if (fds[i].fd == s.err) {
      drain(s.err, s.errBuf);
    }
  }
  return true;
}

// Waits for the child to exit until the deadline; false if it is still running.
bool reap(int pid, SteadyClock::time_point deadline, int& status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = 0;
      return true;  // not ours to wait for any more
    }
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void killAndReap(int pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects the rest of the output, waits for exit or kills the child at the
// deadline, and fills the result.
ProcessResult finish(int& pid, ChildStreams s, SteadyClock::time_point deadline) {
  ProcessResult result;
  closeFd(s.in);
  while (s.out >= 0 || s.err >= 0) {
    if (!pump(s, deadline)) {
      result.timedOut = true;
      break;
    }
  }
  int status = 0;
  if (result.timedOut || !reap(pid, deadline, status)) {
    result.timedOut = true;
    killAndReap(pid, status);
    // What the child wrote before it was killed is still in the pipes.
    drain(s.out, s.outBuf);
    drain(s.err, s.errBuf);
  }
  pid = -1;
  closeFd(s.out);
  closeFd(s.err);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = std::move(s.outBuf);
  result.err = std::move(s.errBuf);
  return result;
}

}  // namespace

ProcessResult runSidecar(const std::string& url, const std::string& input, std::vector<std::string> args,
                         std::vector<std::string> env) {
  ProcessOptions options;
  options.apiUrl = url;
  options.input = input;
  options.args = std::move(args);
  options.env = std::move(env);
  return runScribeletProcess(options);
}

std::string scribeletBinary() {
#ifdef SCRIBELET_BINARY
  return SCRIBELET_BINARY;
#else
  const char* path = std::getenv("SCRIBELET_BINARY");
  return path ? path : "";
#endif
}

ProcessResult runScribeletProcess(const ProcessOptions& options) {
  const auto deadline = SteadyClock::now() + options.timeout;
  Spawned child = spawnChild(options);
  std::string outBuf, errBuf = child.failure;
  if (child.pid < 0) {
    ProcessResult result;
    result.err = std::move(errBuf);
    return result;
  }

  ChildStreams s{child.in, child.out, child.err, outBuf, errBuf, options.input};
  // Write all the input while reading output, so that neither side can
  // block the other; then close stdin.
  while (s.in >= 0 && !s.pending.empty()) {
    if (!pump(s, deadline)) break;
  }
  return finish(child.pid, s, deadline);
}

InteractiveProcess::InteractiveProcess(const ProcessOptions& options) {
  Spawned child = spawnChild(options);
  errBuf_ = child.failure;
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

InteractiveProcess::~InteractiveProcess() {
  if (pid_ > 0) {
    int status = 0;
    killAndReap(pid_, status);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void InteractiveProcess::writeLine(const std::string& line) { write(line + "\n"); }

void InteractiveProcess::write(const std::string& data) {
  ChildStreams s{in_, out_, err_, outBuf_, errBuf_, data};
  // Output is read meanwhile, so that a child blocked on a full stdout
  // cannot stop it from reading its stdin.
  const auto deadline = SteadyClock::now() + kWriteLimit;
  while (in_ >= 0 && !s.pending.empty()) {
    if (!pump(s, deadline)) break;
  }
}

void InteractiveProcess::closeInput() { closeFd(in_); }

void InteractiveProcess::closeOutput() { closeFd(out_); }

void InteractiveProcess::closeErrorOutput() { closeFd(err_); }

long InteractiveProcess::peakMemoryKb() const {
  // The figure of the running program since its exec. getrusage and wait4
  // tell only of children that have ended, and on Linux their figure also
  // counts the copy of the test process that fork made.
#if defined(__linux__)
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
#elif defined(__APPLE__)
  // The largest physical footprint so far, in bytes: what the system counts
  // as the process's memory.
  rusage_info_v4 usage{};
  if (::proc_pid_rusage(pid_, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0) return 0;
  return static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
#else
  return 0;
#endif
}

std::optional<std::string> InteractiveProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  ChildStreams s{in_, out_, err_, outBuf_, errBuf_, {}};
  for (;;) {
    const std::size_t lf = outBuf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = outBuf_.substr(0, lf);
      outBuf_.erase(0, lf + 1);
      return line;
    }
    // At the end of output an unfinished line stays for wait().
    if (out_ < 0 || !pump(s, deadline)) return std::nullopt;
  }
}

ProcessResult InteractiveProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    ProcessResult result;
    result.out = std::move(outBuf_);
    result.err = std::move(errBuf_);
    return result;
  }
  return finish(pid_, ChildStreams{in_, out_, err_, outBuf_, errBuf_, {}}, SteadyClock::now() + timeout);
}

}  // namespace scribelet::testsupport
