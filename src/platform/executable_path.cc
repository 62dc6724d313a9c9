/*
 * Finds the running program's file and, from its path, the data installed with it. executablePath
 * asks the system first and searches for argv0 only when that gives nothing. An empty string means
 * "not found" throughout, and installedDataPath passes it on, so the two can be chained without a
 * check between them.
 */
#include "platform/executable_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace scribelet {
namespace {

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The file type is tested as well because a folder with search permission also passes access with
// X_OK.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string fromSystem() {
#if defined(__linux__)
  std::vector<char> buf(PATH_MAX);
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete and is retried with twice the room.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  return "";
#elif defined(__APPLE__)
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return realPath(buf.data());
#else
  return "";
#endif
}

}  // namespace

std::string resolveProgramName(const std::string& argv0, const std::string& pathVariable) {
  if (argv0.empty()) return "";
  if (argv0.find('/') != std::string::npos) return isExecutableFile(argv0) ? realPath(argv0) : "";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry counts: "/a:" gives "/a", then at start 3
  // an empty entry, searched as ".".
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(':', start);
    if (end == std::string::npos) end = pathVariable.size();
    std::string dir = pathVariable.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    if (isExecutableFile(candidate)) return realPath(candidate);
    start = end + 1;
  }
  return "";
}

std::string executablePath(const std::string& argv0) {
  std::string path = fromSystem();
  if (!path.empty()) return path;
  // Without PATH, execvp searches the system's default folders.
  const char* pathVariable = std::getenv("PATH");
  return resolveProgramName(argv0, pathVariable ? pathVariable : "/usr/bin:/bin");
}

std::string installedDataPath(const std::string& executable, const std::string& name) {
  if (executable.empty()) return "";
  // For /usr/bin/scribelet the first parent is /usr/bin and the second /usr.
  const std::filesystem::path prefix = std::filesystem::path(executable).parent_path().parent_path();
  return (prefix / "share" / "scribelet" / name).string();
}

}  // namespace scribelet
