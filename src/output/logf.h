// The log relay: one formatted text goes to the host as a "log" message and
// then to standard error as "scribelet: <text>".
#pragma once

#include <string_view>

#include "output/emitter.h"
#include "output/streams.h"
#include "text/textfmt.h"

namespace scribelet {

class Logf {
 public:
  Logf(Emitter& out, OutputStream& err) : out_(out), err_(err) {}

  template <typename... Args>
  void operator()(std::string_view format, const Args&... args) const {
    relay(formatf(format, {FmtArg(args)...}));
  }

  // Sends an already formatted text.
  void relay(std::string_view text) const;

 private:
  Emitter& out_;
  OutputStream& err_;
};

}  // namespace scribelet
