#include "output/streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace scribelet {
namespace {

// A non-blocking output that is full for now is waited on, not given up: a
// failed write would silence the emitter for good.
TEST(FdStream, WaitsOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string data(1 << 20, 'x');  // far more than a pipe holds
  std::string received;
  std::thread reader([&received, fd = fds[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  FdStream out(fds[1]);
  EXPECT_TRUE(out.write(data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), data.size());
}

TEST(FdStream, ReportsAFailedWrite) {
  FdStream closed(-1);
  EXPECT_FALSE(closed.write("x"));
}

// Runs in a child, where SIGPIPE is at its default (ending the process):
// a write to a pipe whose reader has gone fails, nothing more is written,
// and no signal is left behind. Exit status 0 when all held.
int writeToAGoneReader() {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  if (::sigaction(SIGPIPE, &byDefault, nullptr) != 0) return 10;
  int fds[2];
  if (::pipe(fds) != 0) return 11;
  ::close(fds[0]);
  BestEffortStream err(fds[1]);
  if (err.write("scribelet: a log line\n")) return 12;
  if (err.write("scribelet: the next\n")) return 13;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1) return 14;
  // Other writes still get the signal: the process ends by it here.
  FdStream out(fds[1]);
  (void)out.write("x");
  return 15;
}

TEST(BestEffortStream, AGoneReaderFailsTheWriteWithoutTheSignal) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(writeToAGoneReader());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE) << "only the plain stream's write raised it";
}

TEST(BestEffortStream, GivesUpAfterTheFirstFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int spare = ::dup(fds[1]);
  ASSERT_GE(spare, 0);
  BestEffortStream err(fds[1]);
  EXPECT_TRUE(err.write("one\n"));
  ::close(fds[1]);
  EXPECT_FALSE(err.write("two\n")) << "a closed descriptor";
  ASSERT_EQ(::dup2(spare, fds[1]), fds[1]);  // the descriptor would work again
  EXPECT_FALSE(err.write("three\n"));
  ::close(fds[1]);
  ::close(spare);
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4) << "only the first line";
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace scribelet
