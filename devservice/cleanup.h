// The stand-in service's clean-up of a transcript: a few fixed rules, enough
// to make a visible difference between the raw and the cleaned text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scribelet::devservice {

struct CleanupResult {
  std::string text;
  // The names of the steps that changed the text, in the order they ran:
  // "whitespace", "spoken_punctuation", "fillers", "capitalization",
  // "final_punctuation".
  std::vector<std::string> applied;
};

// Runs the steps in this order:
//   whitespace          runs of blanks become one blank; blanks at either
//                       end and around line breaks go; line breaks stay;
//   spoken_punctuation  "comma", "period", "full stop", "question mark",
//                       "exclamation mark" and "new line" become , . . ? ! and
//                       a line break, attached to the word before (with no
//                       word before, the words stay as they are);
//   fillers             "um", "uh", "er" and "erm" go, with punctuation that
//                       is left with no word before it;
//   capitalization      the first letter of every sentence and line is made
//                       upper case (ASCII letters only);
//   final_punctuation   a text that does not end in . ? or ! (closing quotes
//                       and brackets aside) gets a full stop; a trailing
//                       comma becomes one.
// Words are matched without regard to ASCII letter case.
CleanupResult cleanUp(std::string_view raw);

}  // namespace scribelet::devservice
