/*
 * Pins the case-insensitive prefix match and the hex output with literal expected values,
 * including inputs shorter than the prefix and letters outside ASCII.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace scribelet {
namespace {

TEST(StartsWithNoCase, OnlyAsciiLettersMatchAcrossCase) {
  const struct {
    std::string s;
    const char* prefix;
    bool want;
  } cases[] = {
      {"Content-Type: text/plain", "content-type:", true},
      {"CONTENT-LENGTH: 3", "content-", true},
      {"content-", "content-", true},
      {"content", "content-", false},
      {"X-Content-Note: kept", "content-", false},
      {"", "", true},
      {"anything", "", true},
      {"Content_Type: x", "content-type:", false},
      {"\xC3\x89tat", "\xC3\xA9tat", false},  // É is not é: only A to Z fold
  };
  for (const auto& c : cases) EXPECT_EQ(startsWithNoCase(c.s, c.prefix), c.want) << c.s << " / " << c.prefix;
}

TEST(AppendHex, LowerCaseDigitsMostSignificantFirst) {
  std::string out = "x";
  // Four digits start at shift 12, so 0x1f gains two leading zeros; each call appends after what
  // out already holds, hence the leading x.
  appendHex(out, 0x1f, 4);
  appendHex(out, 0xABCDEF, 6);
  appendHex(out, 0x12345, 2);  // only the low digits
  EXPECT_EQ(out, "x001fabcdef45");
}

}  // namespace
}  // namespace scribelet
