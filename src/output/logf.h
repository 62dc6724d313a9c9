// The log relay: one formatted text, its control characters escaped, goes to
// the host as a "log" message and then to standard error as
// "scribelet: <text>". The format is {fmt}'s,
// checked when the program is compiled:
//   log("[{}] uploading {} bytes to /dictate", source, size)
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "output/emitter.h"
#include "output/streams.h"

namespace scribelet {

class Logf {
 public:
  Logf(Emitter& out, OutputStream& err) : out_(out), err_(err) {}

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    relay(fmt::format(format, std::forward<Args>(args)...));
  }

  // Sends an already formatted text.
  void relay(std::string_view text) const;

 private:
  Emitter& out_;
  OutputStream& err_;
};

}  // namespace scribelet
