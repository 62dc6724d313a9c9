// Text helpers the standard library lacks: Unicode white-space trimming,
// quoting with escapes, UTF-8 repair, and ASCII key matching under simple
// case folding.
#pragma once

#include <string>
#include <string_view>

namespace scribelet {

// Removes characters with Unicode's White_Space property from both ends.
// Works on whole UTF-8 sequences; an invalid byte is never white space.
std::string_view trimSpace(std::string_view text);

// The text in double quotes: \" and \\, the short escapes \a \b \f \n \r \t
// \v, \xHH for other controls below U+0020, U+007F and invalid bytes, \uXXXX
// or \UXXXXXXXX for other non-printable characters (printable: letters,
// marks, numbers, punctuation, symbols and the ASCII blank).
std::string quoteText(std::string_view text);

// The text without quotes, with only its control characters escaped as
// quoteText escapes them: \a \b \f \n \r \t \v, \xHH for other controls below
// U+0020 and U+007F, \u00HH for U+0080 to U+009F. Everything else, invalid
// bytes included, stays as it is. For text from outside that is written to
// a terminal, which such characters could otherwise drive.
std::string escapeControls(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of text, or 0 when
// the first byte does not begin one (overlongs, surrogates and code points
// past U+10FFFF are not well-formed). cp receives the code point, or U+FFFD.
// utf8proc_iterate, in the program's types.
std::size_t decodeUtf8(std::string_view text, char32_t& cp);

// Appends the UTF-8 encoding of cp (nothing for a value past U+10FFFF).
// utf8proc_encode_char, in the program's types.
void appendUtf8(std::string& out, char32_t cp);

// Replaces every byte that is not part of a well-formed UTF-8 sequence with
// U+FFFD, one replacement per byte.
std::string toValidUtf8(std::string_view text);

// Whether key names the ASCII field name `name`, exactly or under Unicode
// simple case folding (where U+017F folds to s and U+212A to k).
bool keyFoldEquals(std::string_view key, std::string_view name);

}  // namespace scribelet
