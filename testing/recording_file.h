// Recordings for the process tests to name in their requests.
#pragma once

#include <string>

namespace scribelet::testsupport {

// A file in the test's temporary folder holding bytes, for a request to
// name; its name carries the test process's id.
std::string writeRecording(const std::string& name, const std::string& bytes);

}  // namespace scribelet::testsupport
