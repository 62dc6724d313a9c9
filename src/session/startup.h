// The program's entry point, kept apart from main() so tests can run it
// in-process with their own streams and client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http.h"
#include "output/streams.h"

namespace scribelet {

struct ProcessIo {
  int stdinFd = 0;
  OutputStream* out = nullptr;
  OutputStream* err = nullptr;
};

// Runs scribelet with args (the arguments after the program's name) and the
// value of DICTATION_API_URL (nothing when unset). Returns the exit status.
// http is the HTTP layer that the service client sends through (libcurl in
// the program). argv0 is the name the program was started by: the self-test
// finds the sample installed with the program from it, and only then asks
// where the program is (nothing when run in-process: there is none).
int runScribelet(const std::vector<std::string>& args, std::optional<std::string> apiUrlVariable, ProcessIo io,
                 std::unique_ptr<HttpClient> http, const std::optional<std::string>& argv0 = std::nullopt);

}  // namespace scribelet
