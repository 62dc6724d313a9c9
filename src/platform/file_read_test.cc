/*
 * Runs readWholeFile on real files in a temporary folder made for each test, since its results
 * depend on what open, fstat and read report. Failures are compared by their whole message,
 * successes byte for byte. The later tests cover a buffer of 32 MiB and more, a file whose
 * reported size is wrong, and a file without read permission.
 */
#include "platform/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scribelet {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // folder's real name.
    std::string pattern = (fs::temp_directory_path() / "file_read_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Most tests create no locked.wav; the error code takes that failure, where the other overload
    // would throw.
    fs::permissions(dir_ / "locked.wav", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(FileReadTest, Failures) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tenBytes = write("ten.wav", "0123456789");
  const std::string dir = dir_.string();
  const std::string missing = (dir_ / "missing.wav").string();

  struct FailCase {
    const char* name;
    std::string path;
    std::uint64_t maxBytes;
    std::string want;
  };
  // The first word of each message tells how far the read got: "open" when the path was refused,
  // "read" when the file opened and fstat then ruled it out, as with a directory. Ten bytes
  // against a limit of 9 are refused by size before any read, so that message can give both
  // numbers.
  const std::vector<FailCase> cases = {
      {"missing file", missing, kMaxRecordingBytes, "open " + missing + ": No such file or directory"},
      {"empty path", "", kMaxRecordingBytes, "open : No such file or directory"},
      {"directory", dir, kMaxRecordingBytes, "read " + dir + ": is a directory"},
      // Opening a FIFO that has no writer must not block.
      {"fifo", fifo, kMaxRecordingBytes, "read " + fifo + ": not a regular file"},
      {"device", "/dev/zero", kMaxRecordingBytes, "read /dev/zero: not a regular file"},
      {"over the limit", tenBytes, 9, "read " + tenBytes + ": file too large (10 bytes, limit 9)"},
      // The system would stop at the NUL and open the real file before it.
      {"NUL in the path", tenBytes + std::string("\0.txt", 5), kMaxRecordingBytes,
       "open " + tenBytes + std::string("\0.txt", 5) + ": Invalid argument"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> read = readWholeFile(c.path, c.maxBytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.want);
  }
}

TEST_F(FileReadTest, ReadsExactBytes) {
  const std::string binary("RIFF\0\x01\xff\r\n\n\r end", 14);
  struct OkCase {
    const char* name;
    std::string content;
    std::uint64_t maxBytes;
  };
  // At the limit, the reader leaves room for one byte more, and the file ends before using it. The
  // last content is 300,003 bytes, more than the 262,144 that one read takes, so its pieces must
  // be joined in order.
  const std::vector<OkCase> cases = {
      {"empty file", "", kMaxRecordingBytes},
      {"binary bytes", binary, kMaxRecordingBytes},
      {"exactly at the limit", binary, binary.size()},
      {"larger than one read", std::string(300'000, 'w') + "end", kMaxRecordingBytes},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("ok.wav", c.content);
    const Expected<std::string> read = readWholeFile(path, c.maxBytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.content);
  }
}

// A recording this large gets a buffer that is read through a different
// path (large pages where the system has them); its bytes must still come
// back exactly, to the last one.
TEST_F(FileReadTest, ReadsLargeFilesExactly) {
  // The size is 128 full chunks of 256 KiB and a last one of 4099 bytes, so the final read is a
  // short one.
  std::string content((std::size_t{32} << 20) + 4099, '\0');
  // The product alone repeats every 256 bytes; the shifted term changes every 8192, so
  // neighbouring chunks differ and a repeated or swapped one shows. Byte 0 is 0, byte 8192 is 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 13));
  const std::string path = write("large.wav", content);
  const Expected<std::string> read = readWholeFile(path);
  ASSERT_TRUE(read) << read.error().message;
  const std::string& bytes = *read;
  ASSERT_EQ(bytes.size(), content.size());
  // The sizes must be equal by now, because this form of mismatch has no end for content. It also
  // gives an offset instead of printing megabytes on a failure.
  const auto differ = std::mismatch(bytes.begin(), bytes.end(), content.begin()).first;
  EXPECT_TRUE(differ == bytes.end()) << "the bytes differ from offset " << (differ - bytes.begin());
}

// Files under /proc claim a size of 0 but have content: the size that fstat
// gives is only a hint, and the limit still holds while reading.
TEST_F(FileReadTest, SizeFromFstatIsOnlyAHint) {
  const std::string path = "/proc/self/status";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc with size-0 files";

  const Expected<std::string> read = readWholeFile(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->rfind("Name:", 0), 0u) << *read;

  // The claimed size of 0 passes the first check, so the limit is enforced by the ninth byte read.
  // The full size is unknown then, hence "more than 8 bytes".
  const Expected<std::string> cut = readWholeFile(path, 8);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "read " + path + ": file too large (more than 8 bytes)");
}

TEST_F(FileReadTest, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  const std::string path = write("locked.wav", "secret");
  fs::permissions(path, fs::perms::none);
  const Expected<std::string> read = readWholeFile(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "open " + path + ": Permission denied");
}

}  // namespace
}  // namespace scribelet
