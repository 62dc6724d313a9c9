// The text that nlohmann's parser reads for a record. The key rules accept
// three things that the parser refuses with no option to accept them:
// invalid UTF-8 inside strings and escapes of unpaired surrogates (both read
// as U+FFFD), and numbers beyond a double's range, which the parser stops at
// even under a key that nothing reads. They are rewritten here, before the
// parser runs, rather than by a second parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scribelet::records {

// text with invalid UTF-8 bytes and unpaired surrogate escapes turned into
// U+FFFD, which the parser accepts inside strings and rejects outside them,
// and out-of-range numbers turned into 0.
std::string parserInput(std::string_view text);

// Replaces each number literal outside strings whose value is beyond a
// double's range (1e999) with 0, in place and in one pass. Returns how many
// bytes it moved to a new place, never more than the text's length: a line
// full of such numbers costs no more than its length.
std::size_t replaceHugeNumbers(std::string& s);

}  // namespace scribelet::records
