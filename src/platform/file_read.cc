#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace scribelet {
namespace {

Failure failed(const char* op, const std::string& path, const std::string& reason) {
  return Failure{fmt::format("{} {}: {}", op, path, reason)};
}

std::string tooLarge(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("file too large ({} bytes, limit {})", size, limit);
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// For a large recording, faulting its buffer in one small page at a time
// costs more than reading the file into it: where the system offers large
// pages, ask for them on the pages that lie wholly inside the buffer. Only a
// hint; what the buffer holds does not change.
void adviseLargePages(std::string& buf) {
#ifdef MADV_HUGEPAGE
  // From this size on the allocator gives the buffer a mapping of its own
  // (glibc's threshold for that never rises above 32 MiB).
  constexpr std::size_t kLargeBuffer = std::size_t{32} << 20;
  if (buf.capacity() < kLargeBuffer) return;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto start = reinterpret_cast<std::uintptr_t>(buf.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + buf.capacity()) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)buf;
#endif
}

}  // namespace

Expected<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes) {
  // The system takes the path up to its first NUL byte, which would name
  // another file than the one asked for: such a path names none.
  if (path.find('\0') != std::string::npos) return failed("open", path, std::strerror(EINVAL));
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // it is refused below before anything is read. A terminal named by the
  // path must not become the process's controlling terminal either.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed("open", path, std::strerror(errno));
  const FdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("read", path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failed("read", path, "is a directory");
  if (!S_ISREG(st.st_mode)) return failed("read", path, "not a regular file");
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > maxBytes) return failed("read", path, tooLarge(size, maxBytes));

  // One allocation of the size that fstat gave and one byte more, so that a
  // file of that size ends with a read of zero bytes without growing it. The
  // bytes go through a small buffer rather than straight into the string:
  // making room in a string would first fill it with zeros, a second pass
  // over every page of a recording that may be hundreds of megabytes. The
  // file may still grow or shrink while it is read: a byte read beyond the
  // limit shows that it grew past it.
  const std::uint64_t room = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  std::string buf;
  // How many bytes are being made room for, for the text when that fails:
  // memory may run out below the limit.
  std::uint64_t holding = size;
  try {
    buf.reserve(static_cast<std::size_t>(std::min(size + 1, room)));
    adviseLargePages(buf);
    constexpr std::size_t kChunk = 256 * 1024;
    const std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (;;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, room - buf.size()));
      const ssize_t n = ::read(fd, chunk.get(), want);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed("read", path, std::strerror(errno));
      }
      holding = std::max<std::uint64_t>(holding, buf.size() + static_cast<std::size_t>(n));
      buf.append(chunk.get(), static_cast<std::size_t>(n));
      if (buf.size() > maxBytes) {
        return failed("read", path, fmt::format("file too large (more than {} bytes)", maxBytes));
      }
    }
  } catch (const std::exception&) {
    // std::bad_alloc, or std::length_error for more than a string can hold.
    return failed("read", path, fmt::format("not enough memory to hold the file ({} bytes)", holding));
  }
  return buf;
}

}  // namespace scribelet
