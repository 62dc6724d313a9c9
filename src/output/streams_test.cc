#include "output/streams.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
}  // namespace scribelet
