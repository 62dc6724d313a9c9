#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace scribelet {
namespace {

errorPtr failed(const char* op, const std::string& path, const std::string& reason) {
  return newError(std::string(op) + " " + path + ": " + reason);
}

std::string tooLarge(std::uint64_t size, std::uint64_t limit) {
  return "file too large (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) + ")";
}

struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

}  // namespace

errorPtr readWholeFile(const std::string& path, std::string& bytes, std::uint64_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // it is refused below before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("open", path, std::strerror(errno));
  const fdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("read", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failed("read", path, "is a directory");
  if (!S_ISREG(st.st_mode)) return failed("read", path, "not a regular file");
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > maxBytes) return failed("read", path, tooLarge(size, maxBytes));

  // Room for the size that fstat gave and one byte more, so that a file of
  // that size ends with a read of zero bytes without any reallocation. The
  // file may still grow or shrink while it is read: a byte read beyond the
  // limit shows that it grew past it.
  const std::uint64_t room = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  std::string buf;
  buf.resize(static_cast<std::size_t>(std::min(size + 1, room)));
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got > maxBytes) {
        return failed("read", path, "file too large (more than " + std::to_string(maxBytes) + " bytes)");
      }
      buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(2 * got, 4096), room)));
    }
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", path, std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  bytes = std::move(buf);
  return nullptr;
}

}  // namespace scribelet
