/*
 * Checks that Quoted arguments leave fmt::format in double quotes and escaped, alone or beside
 * plain arguments.
 */
#include "text/quoted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace scribelet {
namespace {

// The quoting inside the program's own texts, beside other arguments; the
// escapes themselves are quoteText's table.
TEST(Quoted, InTheProgramsTexts) {
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"quote and line break", fmt::format("{}", Quoted{"a\"b\n"}), R"("a\"b\n")"},
      {"empty", fmt::format("{}", Quoted{""}), R"("")"},
      {"braces are not re-read as a format", fmt::format("{}", Quoted{"{} {0}"}), R"("{} {0}")"},
      {"invalid byte", fmt::format("{}", Quoted{"\xFF"}), R"("\xff")"},
      {"ok log", fmt::format("[{}] ok in {}ms: {}", "mic", std::int64_t{12}, Quoted{"hi\tthere\xC2\xA0"}),
       R"([mic] ok in 12ms: "hi\tthere\u00a0")"},
      {"self-test report",
       fmt::format("  raw_text:     {}\n  cleaned_text: {}\n", Quoted{"caf\xC3\xA9"}, Quoted{"\xE2\x80\xA8"}),
       "  raw_text:     \"caf\xC3\xA9\"\n  cleaned_text: \"\\u2028\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace scribelet
