#include "protocol/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace scribelet {
namespace {

using Status = LineReader::Status;

// One result of next(): the status, and the line's text when it is a line.
struct Step {
  Status st;
  std::string text;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  static const char* const names[] = {"line", "end", "tooLong", "readError", "wake"};
  return os << names[static_cast<int>(s.st)] << "(" << ::testing::PrintToString(s.text) << ")";
}

Step line(std::string text) { return {Status::line, std::move(text)}; }
const Step kEnd{Status::end, ""};
const Step kTooLong{Status::tooLong, ""};
const Step kReadError{Status::readError, ""};

// Reads until the first status that is not a line, then once more to show
// that the reader stays finished.
std::vector<Step> readAll(LineReader& reader) {
  std::vector<Step> got;
  for (int i = 0; i < 200'000; ++i) {
    std::string_view text;
    const Status st = reader.next(text);
    got.push_back({st, st == Status::line ? std::string(text) : ""});
    if (st != Status::line) {
      got.push_back({reader.next(text), ""});
      break;
    }
  }
  return got;
}

// A file descriptor that reads the given bytes from an unlinked temporary file.
class FileInput {
 public:
  explicit FileInput(const std::string& bytes) : file_(std::tmpfile()) {
    EXPECT_NE(file_, nullptr);
    if (!file_) return;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file_), bytes.size());
    std::fflush(file_);
    ::lseek(fd(), 0, SEEK_SET);
  }
  ~FileInput() {
    if (file_) std::fclose(file_);
  }
  int fd() const { return file_ ? ::fileno(file_) : -1; }

 private:
  std::FILE* file_;
};

// A pipe whose writer thread sends the bytes one at a time, so that the
// reader sees them in many small pieces.
class TricklePipe {
 public:
  explicit TricklePipe(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    writer_ = std::thread([w = fds[1], bytes = std::move(bytes)] {
      for (char c : bytes) {
        if (::write(w, &c, 1) != 1) break;
      }
      ::close(w);
    });
  }
  ~TricklePipe() {
    // Drain what the reader left, so that the writer never meets a closed pipe.
    char sink[4096];
    while (::read(read_, sink, sizeof sink) > 0) {
    }
    writer_.join();
    ::close(read_);
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  std::thread writer_;
};

// Small buffers (4 bytes growing to 16) show every edge cheaply: a line and
// its line feed must fit in 16 bytes.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<Step> want;
};

const std::string k15(15, 'x');
const std::string k16(16, 'y');

std::vector<SplitCase> splitCases() {
  return {
      {"empty input", "", {kEnd, kEnd}},
      {"one line", "abc\n", {line("abc"), kEnd, kEnd}},
      {"empty lines are returned", "\n\nx\n\n", {line(""), line(""), line("x"), line(""), kEnd, kEnd}},
      {"crlf", "a\r\nb\r\n\r\n", {line("a"), line("b"), line(""), kEnd, kEnd}},
      {"only the cr before the lf goes", "\r\r\na\rb\n", {line("\r"), line("a\rb"), kEnd, kEnd}},
      {"last line without lf", "a\nbc", {line("a"), line("bc"), kEnd, kEnd}},
      {"line at the limit", k15 + "\n" + k15.substr(1) + "\r\n", {line(k15), line(k15.substr(1)), kEnd, kEnd}},
      {"line one over the limit", k16 + "\nafter\n", {kTooLong, kEnd}},
      {"last line at the limit", "a\n" + k15, {line("a"), line(k15), kEnd, kEnd}},
      {"last line one over the limit", "a\n" + k16, {line("a"), kTooLong, kEnd}},
      {"crlf line whose cr does not fit", k15 + "\r\n", {kTooLong, kEnd}},
      {"lines before an overlong line come first",
       "ok\n" + std::string(100, 'z') + "\nnever\n",
       {line("ok"), kTooLong, kEnd}},
      {"many lines through a small buffer",
       "0123456789\nabcdefghij\nABCDEFGHIJ\n-\n",
       {line("0123456789"), line("abcdefghij"), line("ABCDEFGHIJ"), line("-"), kEnd, kEnd}},
  };
}

TEST(LineReaderTest, SplitsLinesFromFile) {
  for (const SplitCase& c : splitCases()) {
    SCOPED_TRACE(c.name);
    FileInput in(c.input);
    LineReader reader(in.fd(), 4, 16);
    EXPECT_EQ(readAll(reader), c.want);
    EXPECT_LE(reader.capacity(), 16u);
  }
}

TEST(LineReaderTest, SplitsLinesArrivingByteByByte) {
  for (const SplitCase& c : splitCases()) {
    SCOPED_TRACE(c.name);
    TricklePipe in(c.input);
    LineReader reader(in.fd(), 4, 16);
    EXPECT_EQ(readAll(reader), c.want);
  }
}

TEST(LineReaderTest, OverlongInputNeverGrowsPastTheMaximum) {
  TricklePipe in(std::string(10'000, 'q') + "\nlater\n");
  LineReader reader(in.fd(), 4, 64);
  EXPECT_EQ(readAll(reader), (std::vector<Step>{kTooLong, kEnd}));
  EXPECT_EQ(reader.capacity(), 64u);
}

TEST(LineReaderTest, ReadFailureIsReported) {
  // Reading a directory fails with EISDIR.
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  LineReader reader(dir, 4, 16);
  EXPECT_EQ(readAll(reader), (std::vector<Step>{kReadError, kReadError}));
  ::close(dir);
}

// The real sizes: a 64 KiB buffer growing to 1 MiB.
TEST(LineReaderTest, MegabyteLimit) {
  const std::string fits(kMaxLineBuffer - 1, 'a');
  const std::string over(kMaxLineBuffer, 'b');
  {
    FileInput in("first\n" + fits + "\nlast\n");
    LineReader reader(in.fd());
    EXPECT_EQ(readAll(reader), (std::vector<Step>{line("first"), line(fits), line("last"), kEnd, kEnd}));
    EXPECT_EQ(reader.capacity(), kMaxLineBuffer);
  }
  {
    FileInput in("first\n" + over + "\nlast\n");
    LineReader reader(in.fd());
    EXPECT_EQ(readAll(reader), (std::vector<Step>{line("first"), kTooLong, kEnd}));
    EXPECT_EQ(reader.capacity(), kMaxLineBuffer);
  }
  {
    FileInput in(fits);  // a last line without its line feed
    LineReader reader(in.fd());
    EXPECT_EQ(readAll(reader), (std::vector<Step>{line(fits), kEnd, kEnd}));
  }
}

TEST(LineReaderTest, BufferGrowsOnlyForLongLines) {
  std::string input;
  for (int i = 0; i < 100'000; ++i) input += "line " + std::to_string(i) + "\n";
  FileInput in(input);
  LineReader reader(in.fd());
  std::string_view text;
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_EQ(reader.next(text), Status::line);
    ASSERT_EQ(text, "line " + std::to_string(i));
  }
  EXPECT_EQ(reader.next(text), Status::end);
  EXPECT_EQ(reader.capacity(), kInitialLineBuffer);

  // One line of 100 KiB doubles the buffer once, and no further.
  const std::string longLine(100 * 1024, 'L');
  FileInput longIn("short\n" + longLine + "\nshort\n");
  LineReader longReader(longIn.fd());
  EXPECT_EQ(readAll(longReader), (std::vector<Step>{line("short"), line(longLine), line("short"), kEnd, kEnd}));
  EXPECT_EQ(longReader.capacity(), 2 * kInitialLineBuffer);
}

// Idle wake-ups: a pipe that nobody writes to until the second wake-up.
class LineReaderWakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LineReaderWakeTest, WakesWhileIdle) {
  LineReader reader(fds_[0]);
  int asked = 0, woken = 0;
  const auto started = std::chrono::steady_clock::now();
  std::string_view text;
  Status st = Status::wake;
  // The owner asks for its next wake time before every wait, as the session does.
  for (int i = 0; i < 10 && st == Status::wake; ++i) {
    ++asked;
    st = reader.next(text, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // Only after the second wake-up does input arrive.
    if (st == Status::wake && ++woken == 2) {
      ASSERT_EQ(::write(fds_[1], "hi\n", 3), 3);
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }
  ASSERT_EQ(st, Status::line);
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(woken, 2);
  EXPECT_GE(asked, 3);  // asked again after every wake-up
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(reader.next(text), Status::end);
}

// A wake-up in the middle of a line loses nothing of it.
TEST_F(LineReaderWakeTest, WakeKeepsAPartialLine) {
  LineReader reader(fds_[0], 4, 16);
  ASSERT_EQ(::write(fds_[1], "abcdef", 6), 6);
  std::string_view text;
  EXPECT_EQ(reader.next(text, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), Status::wake);
  ASSERT_EQ(::write(fds_[1], "gh\nrest", 7), 7);
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(readAll(reader), (std::vector<Step>{line("abcdefgh"), line("rest"), kEnd, kEnd}));
}

TEST_F(LineReaderWakeTest, NoWakeWhenInputIsWaiting) {
  ASSERT_EQ(::write(fds_[1], "a\nb\n", 4), 4);
  ::close(fds_[1]);
  fds_[1] = -1;
  LineReader reader(fds_[0]);
  std::vector<Step> got;
  for (int i = 0; i < 5; ++i) {
    std::string_view text;
    const Status st = reader.next(text, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    got.push_back({st, st == Status::line ? std::string(text) : ""});
  }
  EXPECT_EQ(got, (std::vector<Step>{line("a"), line("b"), kEnd, kEnd, kEnd}));
}

TEST_F(LineReaderWakeTest, NoTimeMeansPlainWaiting) {
  LineReader reader(fds_[0]);
  std::thread writer([w = fds_[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(w, "late\n", 5), 5);
  });
  std::string_view text;
  EXPECT_EQ(reader.next(text, std::nullopt), Status::line);
  EXPECT_EQ(text, "late");
  writer.join();
}

}  // namespace
}  // namespace scribelet

// A host may hand over a non-blocking pipe: "nothing yet" is no read failure.
TEST(LineReaderTest, NonBlockingInputIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([fd = fds[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(fd, "late\n", 5);
    ::close(fd);
  });
  scribelet::LineReader reader(fds[0]);
  std::string_view line;
  EXPECT_EQ(reader.next(line), scribelet::LineReader::Status::line);
  EXPECT_EQ(line, "late");
  EXPECT_EQ(reader.next(line), scribelet::LineReader::Status::end);
  writer.join();
  ::close(fds[0]);
}
