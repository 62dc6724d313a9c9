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
// the program). executable is the program's own path (empty when unknown),
// where the self-test looks for the sample installed with it.
int runScribelet(const std::vector<std::string>& args, std::optional<std::string> apiURLVariable,
                 ProcessIo io, std::unique_ptr<HttpClient> http, const std::string& executable = "");

}  // namespace scribelet
