// Texts from outside, formatted with the quoting rule's escapes:
//   fmt::format("ok: {}", Quoted{text})    in double quotes, as quoteText does
//   fmt::format("at {}", Escaped{text})    without quotes, controls escaped, as
//                                          escapeControls does
// (Types rather than functions: a function named quoted would meet
// std::quoted by argument-dependent lookup on a std::string.)
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace scribelet {

struct Quoted {
  std::string_view text;
};

struct Escaped {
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

template <>
struct fmt::formatter<scribelet::Escaped> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const scribelet::Escaped& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(scribelet::escapeControls(e.text), ctx);
  }
};
