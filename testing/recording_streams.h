// Output streams for tests: one that collects what is written to it, and
// ones that record every write, in order, across standard output and
// standard error together.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/streams.h"

namespace scribelet::testsupport {

// Collects what is written.
class StringStream final : public OutputStream {
 public:
  bool write(std::string_view data) override {
    ++writes;
    if (failWrites) return false;
    text.append(data);
    return true;
  }
  std::string text;
  bool failWrites = false;  // when set, every write fails and nothing is kept
  int writes = 0;           // write operations attempted
};

struct WriteLog {
  std::vector<std::pair<char, std::string>> writes;  // 'o' or 'e', and the bytes

  std::string all(char which) const {
    std::string text;
    for (const auto& [w, bytes] : writes)
      if (w == which) text += bytes;
    return text;
  }
};

class RecordingStream final : public OutputStream {
 public:
  RecordingStream(WriteLog& log, char which) : log_(log), which_(which) {}
  bool write(std::string_view data) override {
    if (throwOnWrite > 0 && --throwOnWrite == 0) throw std::bad_alloc();
    if (fail) return false;
    log_.writes.emplace_back(which_, std::string(data));
    return true;
  }
  bool fail = false;
  // When above 0, counts writes down; the one that reaches 0 throws
  // std::bad_alloc instead, as memory running out while forming it would.
  int throwOnWrite = 0;

 private:
  WriteLog& log_;
  char which_;
};

}  // namespace scribelet::testsupport
