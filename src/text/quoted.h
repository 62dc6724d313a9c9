// A text to be written in double quotes with escapes, as quoteText does:
//   fmt::format("ok: {}", Quoted{text})
// (A type rather than a function: a function named quoted would meet
// std::quoted by argument-dependent lookup on a std::string.)
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace scribelet {

struct Quoted {
  std::string_view text;
};

}  // namespace scribelet

template <>
struct fmt::formatter<scribelet::Quoted> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const scribelet::Quoted& q, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(scribelet::quoteText(q.text), ctx);
  }
};
