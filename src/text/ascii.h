// ASCII helpers shared by the wire formats: lower-case hex digits,
// lower-casing and comparing without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scribelet {

// Appends the low `digits` hex digits of value, most significant first, in
// lower case: appendHex(out, 0x1f, 4) appends "001f".
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

// c with A to Z lowered; any other character as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s begins with prefix, A to Z matching a to z: header names, for
// one, are case-insensitive.
constexpr bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

}  // namespace scribelet
