// The log relay: one formatted text goes to the host as a "log" message and
// then to standard error as "scribelet: <text>".
#pragma once

#include <string_view>

#include "emitter.h"
#include "streams.h"
#include "textfmt.h"

namespace scribelet {

class logf {
 public:
  logf(emitter& out, outputStream& err) : out_(out), err_(err) {}

  template <typename... Args>
  void operator()(std::string_view format, const Args&... args) const {
    relay(formatf(format, {fmtArg(args)...}));
  }

  // Sends an already formatted text.
  void relay(std::string_view text) const;

 private:
  emitter& out_;
  outputStream& err_;
};

}  // namespace scribelet
