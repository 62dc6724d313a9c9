/*
 * Compares escaped texts with exact expected bytes, for controls and for bytes that must pass
 * unchanged.
 */
#include "log_text.h"

#include <gtest/gtest.h>

namespace scribelet::devservice {
namespace {

TEST(EscapeControls, EscapesWhatCouldDriveATerminal) {
  // The NUL case gives its length because a plain literal would end at the NUL. The csi literal is
  // split so that the 2 is not read as another hex digit of \x9b.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /health 200 0ms", "GET /health 200 0ms"},
      {"a\nb\rc\td\ve\ff\ag\bh", "a\\nb\\rc\\td\\ve\\ff\\ag\\bh"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"csi \xc2\x9b"
       "2J, nel \xc2\x85",
       "csi \\u009b2J, nel \\u0085"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0", "caf\xc3\xa9 \xe2\x80\x94 \xc2\xa0"},  // printable, unchanged
      {"latin-1 caf\xe9, lone \x9b", "latin-1 caf\xe9, lone \x9b"},                // not UTF-8: unchanged
      {"quotes \" and \\ stay", "quotes \" and \\ stay"},
      {"ends in \xc2", "ends in \xc2"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(escapeControls(text), want) << text;
  }
}

}  // namespace
}  // namespace scribelet::devservice
