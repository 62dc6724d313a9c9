#include "records/parser_input.h"

#include <gtest/gtest.h>

#include <string>

namespace scribelet::records {
namespace {

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReplaceHugeNumbers, OnlyNumbersBeyondADoubleOutsideStrings) {
  const std::string digits400 = "1" + std::string(400, '0');
  struct {
    std::string text;
    std::string replaced;
  } cases[] = {
      {"[1e999]", "[0]"},
      {"[-1e999,1e308,-2E+400]", "[0,1e308,0]"},
      {"[1e-999,0.5e999]", "[1e-999,0]"},
      {"[" + digits400 + "," + digits400 + "]", "[0,0]"},
      {R"({"a":"1e999","b\"1e999":1e999})", R"({"a":"1e999","b\"1e999":0})"},
      // Not a number as JSON writes it: left for the parser to refuse.
      {"[01e999,1.e999,1e999e1]", "[01e999,1.e999,1e999e1]"},
      {"", ""},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    replaceHugeNumbers(text);
    EXPECT_EQ(text, c.replaced) << c.text;
  }
}

// Each byte after a replaced number moves once, not once for every number
// before it: a line of a mebibyte made of 1e999 is read in one pass.
TEST(ReplaceHugeNumbers, MovesEachByteAtMostOnce) {
  constexpr std::size_t n = 170'000;
  std::string line = "{\"x\":[" + repeated("1e999,", n) + "1],\"type\":\"health\"}";
  const std::size_t length = line.size();
  const std::size_t moved = replaceHugeNumbers(line);
  EXPECT_EQ(line, "{\"x\":[" + repeated("0,", n) + "1],\"type\":\"health\"}");
  EXPECT_LE(moved, length);
}

}  // namespace
}  // namespace scribelet::records
