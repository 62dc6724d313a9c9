// Where the running program's file is, for finding what was installed with
// it.
#pragma once

#include <string>

namespace scribelet {

// The absolute path of the running program's file, symbolic links resolved,
// as the system tells it (/proc/self/exe on Linux, _NSGetExecutablePath on
// macOS); elsewhere, or when that fails, argv0 resolved as a shell would
// find it. Empty when it cannot be found.
std::string executablePath(const std::string& argv0);

// argv0 resolved without asking the system: a name with a slash against the
// working directory, a bare name through the folders in pathVariable (an
// empty entry is the working directory). The first executable regular file
// found, symbolic links resolved; empty when there is none.
std::string resolveProgramName(const std::string& argv0, const std::string& pathVariable);

// What the program installs beside itself, found from its own path:
// <prefix>/bin/scribelet gives <prefix>/share/scribelet/<name>. Empty when
// executable is empty.
std::string installedDataPath(const std::string& executable, const std::string& name);

}  // namespace scribelet
