#include "cleanup.h"

#include <gtest/gtest.h>

namespace scribelet::devservice {
namespace {

using Steps = std::vector<std::string>;

struct CleanupCase {
  const char* raw;
  const char* text;
  Steps applied;
};

void expectCases(const std::vector<CleanupCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "raw: \"" << c.raw << "\"");
    const CleanupResult got = cleanUp(c.raw);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.applied, c.applied);
  }
}

TEST(CleanUp, ListsOnlyTheStepsThatChangedTheText) {
  expectCases({
      {"", "", {}},
      {"Already clean.", "Already clean.", {}},
      {"Is it?", "Is it?", {}},
      {"Wow!", "Wow!", {}},
      {"no capital here.", "No capital here.", {"capitalization"}},
      {"No stop", "No stop.", {"final_punctuation"}},
      {"um so this is a quick test of dictation comma and it works period",
       "So this is a quick test of dictation, and it works.",
       {"spoken_punctuation", "fillers", "capitalization"}},
      {"  Two   blanks.  ", "Two blanks.", {"whitespace"}},
      {"um uh er erm", "", {"fillers"}},
  });
}

TEST(CleanUp, SpokenPunctuationAttachesToTheWordBefore) {
  expectCases({
      {"Yes comma no period", "Yes, no.", {"spoken_punctuation"}},
      {"Is it full stop", "Is it.", {"spoken_punctuation"}},
      {"Really question mark", "Really?", {"spoken_punctuation"}},
      {"Stop exclamation mark", "Stop!", {"spoken_punctuation"}},
      {"One period two question mark three exclamation mark four",
       "One. Two? Three! Four.",
       {"spoken_punctuation", "capitalization", "final_punctuation"}},
      {"First line new line second line.", "First line\nSecond line.", {"spoken_punctuation", "capitalization"}},
      {"A. new line new line B.", "A.\n\nB.", {"spoken_punctuation"}},
      {"Loud COMMA Period", "Loud,.", {"spoken_punctuation"}},
      // Nothing before them to stick to: the words stay words.
      {"Period is a word.", "Period is a word.", {}},
      {"new line starts here.", "New line starts here.", {"capitalization"}},
      {"A.\ncomma here.", "A.\nComma here.", {"capitalization"}},
      // Only whole words count.
      {"Commas and periods.", "Commas and periods.", {}},
      {"A full moon stops.", "A full moon stops.", {}},
      {"The question.", "The question.", {}},
  });
}

TEST(CleanUp, FillersGoWithPunctuationLeftAlone) {
  expectCases({
      {"So um I think uh yes.", "So I think yes.", {"fillers"}},
      {"Um, well.", "Well.", {"fillers", "capitalization"}},
      {"UM ERM Fine.", "Fine.", {"fillers"}},
      {"um comma fine.", "Fine.", {"spoken_punctuation", "fillers", "capitalization"}},
      {"Ok um period", "Ok.", {"spoken_punctuation", "fillers"}},
      {"A.\num comma b.", "A.\nB.", {"spoken_punctuation", "fillers", "capitalization"}},
      // Words that only begin like a filler stay.
      {"Umbrella under error.", "Umbrella under error.", {}},
  });
}

TEST(CleanUp, CapitalizesSentenceStarts) {
  expectCases({
      {"one. two? three! four.", "One. Two? Three! Four.", {"capitalization"}},
      {"line one\nline two.", "Line one\nLine two.", {"capitalization"}},
      {"\"quoted start.\"", "\"Quoted start.\"", {"capitalization"}},
      {"2nd place.", "2nd place.", {}},
      {"élan vital.", "élan vital.", {}},
      {"a, b.", "A, b.", {"capitalization"}},
  });
}

TEST(CleanUp, EndsTheTextWithAFullStop) {
  expectCases({
      {"Trailing comma,", "Trailing comma.", {"final_punctuation"}},
      {"Spoken comma", "Spoken.", {"spoken_punctuation", "final_punctuation"}},
      {"Closing quote after the stop.\"", "Closing quote after the stop.\"", {}},
      {"Closing bracket (then no stop)", "Closing bracket (then no stop).", {"final_punctuation"}},
      {"Ends in a line break\n", "Ends in a line break.\n", {"final_punctuation"}},
      {"(2.4 s of 16 kHz mono audio)", "(2.4 s of 16 kHz mono audio).", {"final_punctuation"}},
      {"\n\n", "\n\n", {}},
  });
}

TEST(CleanUp, WhitespaceIsNormalizedButLineBreaksStay) {
  expectCases({
      {"A\tb.", "A b.", {"whitespace"}},
      {"A \n b.", "A\nB.", {"whitespace", "capitalization"}},
      {"A.\r\nB.", "A.\nB.", {"whitespace"}},
  });
}

}  // namespace
}  // namespace scribelet::devservice
