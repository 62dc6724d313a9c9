/*
 * Checks the UTF-8 helpers, trimming, quoting, control escaping and key matching against byte
 * sequences written out by hand. Most tests walk a table of inputs and expected results and put
 * the row's name, or its quoted key, in the failure message, so one bad row neither hides the
 * others nor goes unnamed. The tests of appendUtf8 and of the full white-space list lean on a
 * second helper, so a fault in one can show up under the other's name. The tests share only a
 * constant holding the encoded U+FFFD and can run in any order.
 */
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace scribelet {
namespace {

// ---- decodeUtf8 ----

struct DecodeCase {
  const char* name;
  // A std::string rather than a C string, so that the NUL row can carry its length; a bare "\0"
  // literal would arrive as an empty string.
  std::string in;
  std::size_t len;  // 0: not well-formed
  // The 0 in refused rows is only a filler; decodeUtf8 promises U+FFFD there, which this table
  // does not check.
  char32_t cp;      // checked only when len > 0
};

// Limits are tested from both sides: ED 9F BF is U+D7FF and passes, while ED A0 80 would be U+D800
// and is refused. The NUL and U+FFFD rows show why a caller must tell failure by the length: both
// code points are also valid results, with lengths 1 and 3.
TEST(DecodeUtf8, WellFormedAndRefused) {
  const std::vector<DecodeCase> cases = {
      {"ascii", "A", 1, 0x41},
      {"nul byte", std::string("\0", 1), 1, 0},
      {"only the first sequence", "AB", 1, 0x41},
      {"two bytes lowest", "\xC2\x80", 2, 0x80},
      {"no-break space", "\xC2\xA0", 2, 0xA0},
      {"two bytes highest", "\xDF\xBF", 2, 0x7FF},
      {"three bytes lowest", "\xE0\xA0\x80", 3, 0x800},
      {"euro sign", "\xE2\x82\xAC", 3, 0x20AC},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"first after surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"replacement character", "\xEF\xBF\xBD", 3, 0xFFFD},
      {"four bytes lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"emoji", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"empty", "", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"overlong nul", "\xC0\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"high surrogate", "\xED\xA0\x80", 0, 0},
      {"low surrogate", "\xED\xBF\xBF", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"byte FF", "\xFF", 0, 0},
      {"truncated pair", "\xC2", 0, 0},
      {"truncated triple", "\xE2\x82", 0, 0},
      {"truncated quad", "\xF0\x9F\x98", 0, 0},
      {"bad second byte", "\xE2\x28\xA1", 0, 0},
      {"bad third byte", "\xE2\x82\x28", 0, 0},
      {"bad fourth byte", "\xF0\x9F\x98\x28", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(c.in, cp), c.len) << c.name;
    if (c.len > 0) {
      // Compared as integers so that a mismatch prints as numbers.
      EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.cp)) << c.name;
    }
  }
}

// The values sit on both sides of each change in encoded length (7F and 80, 7FF and 800, FFFF and
// 10000) and at the edges of the surrogate gap. Surrogates themselves cannot be listed, because
// decodeUtf8 refuses them and no round trip exists.
TEST(AppendUtf8, RoundTripsThroughDecode) {
  for (char32_t cp :
       {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xD7FFU, 0xE000U, 0xFFFDU, 0xFFFFU, 0x10000U, 0x1F600U, 0x10FFFFU}) {
    // Starts non-empty to show that the encoder appends. If it overwrote the string, U+0080 would
    // leave C2 80, the view past the first byte would hold a lone 80, and decoding would give 0.
    std::string out = "x";
    appendUtf8(out, cp);
    char32_t back = 0;
    const auto code = static_cast<std::uint32_t>(cp);
    // The decoder must consume exactly what was appended: for U+1F600, out holds 5 bytes and the
    // length must be 4.
    EXPECT_EQ(decodeUtf8(std::string_view(out).substr(1), back), out.size() - 1) << std::hex << code;
    EXPECT_EQ(static_cast<std::uint32_t>(back), code) << std::hex << code;
  }
}

// ---- toValidUtf8 ----

const std::string kFFFD = "\xEF\xBF\xBD";

// In the row E2 82 E2 82 AC, the second E2 cannot continue the first sequence. The first two bytes
// are replaced one by one, and decoding must start afresh at the second E2 to keep the euro sign.
TEST(ToValidUtf8, OneReplacementPerBadByte) {
  // Some literals are split in two because a \x escape takes in every hex digit that follows:
  // "\xFFb" would be read as one oversized escape, not FF and then b.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"valid multi-byte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"valid replacement stays", kFFFD, kFFFD},
      {"FF alone", "\xFF", kFFFD},
      {"between letters",
       "a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"truncated triple is two bytes", "\xE2\x82", kFFFD + kFFFD},
      {"truncated quad before ascii",
       "\xF0\x9F\x98"
       "A",
       kFFFD + kFFFD + kFFFD + "A"},
      {"surrogate is three bytes", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"overlong", "\xC0\x80", kFFFD + kFFFD},
      {"bad lead then a good sequence", "\xE2\x82\xE2\x82\xAC", kFFFD + kFFFD + "\xE2\x82\xAC"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.want) << c.name;
}

// ---- trimSpace ----

TEST(TrimSpace, Table) {
  // The rows ending in 85 guard the trim from the right. U+2085 is E2 82 85, so judging the last
  // byte alone as U+0085 would cut a character in half; the start of the sequence has to be found
  // first.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t \r\n", ""},
      {"blanks", "  a b  ", "a b"},
      {"ascii controls", "\t\n\v\f\r x \r\n", "x"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"mixed run", "\xE2\x80\xA8 \xE2\x80\x89\tx y\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80", "x y"},
      {"inner space stays",
       "a\xE3\x80\x80"
       "b",
       "a\xE3\x80\x80"
       "b"},
      {"invalid byte at both ends stops", "\xFF x \xFF", "\xFF x \xFF"},
      {"invalid byte inside blanks", " \xFF ", "\xFF"},
      {"bare 0x85 is not U+0085", "\x85x\x85", "\x85x\x85"},
      {"bare 0xA0 is not U+00A0", "x\xA0", "x\xA0"},
      {"U+2085 ends in 0x85", "x\xE2\x82\x85", "x\xE2\x82\x85"},
      {"U+0145 ends in 0x85", "x\xC5\x85", "x\xC5\x85"},
      {"truncated lead at the end", "x\xC2", "x\xC2"},
      {"zero width space is not white", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"mongolian vowel separator is not white", "x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
      {"information separators are not white", "\x1Cx\x1F", "\x1Cx\x1F"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.name;
}

TEST(TrimSpace, EveryWhiteSpaceCharacterAtEitherEnd) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Fails the build if an entry is lost or added by mistake, since the White_Space property has 25
  // code points.
  static_assert(sizeof white / sizeof white[0] == 25);
  for (char32_t cp : white) {
    std::string ws;
    appendUtf8(ws, cp);
    // Two copies at the end make sure trimming repeats there. The view points into a temporary
    // string that lives only until this comparison is done, so it must not be kept.
    EXPECT_EQ(trimSpace(ws + "x" + ws + ws), "x") << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  std::string text = "  abc ";
  std::string_view got = trimSpace(text);
  // Equal pointers prove that nothing was copied: two leading blanks put the result at offset 2.
  // The view is therefore valid only as long as text is.
  EXPECT_EQ(got.data(), text.data() + 2);
  EXPECT_EQ(got.size(), 3u);
}

// ---- quoteText ----

TEST(QuoteText, Table) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"apostrophe unchanged", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"escape char", "\x1b", R"("\x1b")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"letters outside ascii", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"combining mark alone", "\xCC\x81", "\"\xCC\x81\""},
      {"valid replacement character", kFFFD, "\"" + kFFFD + "\""},
      {"astral emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"next line U+0085", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"en quad", "\xE2\x80\x80", R"("\u2000")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"left-to-right mark", "\xE2\x80\x8E", R"("\u200e")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u3000")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"astral format char", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"astral private use", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"unassigned U+10FFFF", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"invalid byte", "\xFF", R"("\xff")"},
      {"truncated sequence", "a\xC3", R"("a\xc3")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"lone continuation", "\x80z", R"("\x80z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.name;
}

// Only what could drive a terminal is escaped, as quoteText escapes it.
TEST(EscapeControls, Table) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain, no quotes added", "hello world", "hello world"},
      {"quote and backslash unchanged", "a\"b\\c", "a\"b\\c"},
      {"short escapes", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {"nul", std::string("\0", 1), R"(\x00)"},
      {"terminal title and erase", "x\x1b]0;T\x07\x1b[2K\rPASS", R"(x\x1b]0;T\a\x1b[2K\rPASS)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"C1 control sequence introducer",
       "\xC2\x9B"
       "2J",
       R"(\u009b2J)"},
      {"first and last C1", "\xC2\x80\xC2\x9F", R"(\u0080\u009f)"},
      {"no-break space unchanged", "\xC2\xA0", "\xC2\xA0"},
      {"letters outside ascii unchanged", "caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"line separator unchanged", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"invalid bytes unchanged", "\xFF\x9B", "\xFF\x9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.name;
}

// ---- keyFoldEquals ----

TEST(KeyFoldEquals, Table) {
  // Byte lengths may differ in a match: the long s makes the first "source" key 7 bytes against 6,
  // so sizes cannot be compared up front. The DEL row rules out folding by setting bit 0x20 on
  // every byte, which would turn '_' (5F) into 7F. matchKey picks a record's field by this result,
  // so a false match would fill the wrong member.
  const struct {
    // Holds its own length, so the key "type" with a NUL after it stays 5 bytes and must not
    // match.
    std::string key;
    std::string name;
    bool want;
  } cases[] = {
      {"type", "type", true},
      {"TYPE", "type", true},
      {"Type", "type", true},
      {"type", "TYPE", true},
      {"Job_ID", "job_id", true},
      {"JOB_ID", "job_id", true},
      {"", "", true},
      {"\xC5\xBFource", "source", true},  // U+017F long s
      {"\xC5\xBFOURCE", "source", true},
      {"\xC5\xBF", "S", true},
      {"\xE2\x84\xAA", "k", true},  // U+212A Kelvin sign
      {"\xE2\x84\xAA", "K", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"", "type", false},
      {"typ", "type", false},
      {"types", "type", false},
      {"job-id", "job_id", false},
      {"jobid", "job_id", false},
      {"\xC5\xBF", "t", false},  // long s is only s
      {"\xE2\x84\xAA", "c", false},
      {"\xC4\xB0", "i", false},            // U+0130 dotted capital I
      {"\xC4\xB1", "i", false},            // U+0131 dotless i
      {"\xC3\x9F", "ss", false},           // sharp s is not a simple fold
      {"\xEF\xBD\x94ype", "type", false},  // fullwidth t
      {"typ\xFF", "type", false},
      {"typ\xC5", "type", false},
      {std::string("type\0", 5), "type", false},
      {"r@w_text", "raw_text", false},     // '@' is 'A' - 1, not a letter pair
      {"raw[text", "raw_text", false},     // '[' is 'Z' + 1
      {"raw\x7Ftext", "raw_text", false},  // DEL is '_' with the case bit set
  };
  for (const auto& c : cases) {
    // These rows have no name, and keys may hold invalid bytes or a NUL, so the key is quoted to
    // keep the message readable.
    EXPECT_EQ(keyFoldEquals(c.key, c.name), c.want) << quoteText(c.key) << " vs " << c.name;
  }
}

}  // namespace
}  // namespace scribelet
