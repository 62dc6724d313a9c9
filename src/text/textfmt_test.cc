/*
 * Exercises formatf and errorf through tables of literal expectations: correct verbs, formats in
 * the style of the program's messages, mistakes in a format, and the choice of an error's cause.
 * The formatf tests build their rows first and pass them to check, which compares got with want.
 * The errorf tests look at the text and at the cause, because a verb can print an error without
 * wrapping it.
 */
#include "text/textfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace scribelet {
namespace {

// Each row holds what formatf gave and what it should give; formatf is
// called where the row is built because its arguments are an initializer
// list.
struct FormatRow {
  const char* name;
  std::string got;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row it was.
void check(const std::vector<FormatRow>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(Formatf, Verbs) {
  const errorPtr boom = newError("boom");
  const std::string owned = "owned text";
  // The integer rows reach both ends of std::int64_t, the type in which FmtArg keeps its number.
  // In "%d%%%s" the middle pair takes no argument, so 5 goes to %d and "x" to %s, giving "5%x".
  check({
      {"no verbs", formatf("plain", {}), "plain"},
      {"empty format", formatf("", {}), ""},
      {"text", formatf("%s", {"x"}), "x"},
      {"std::string", formatf("<%s>", {owned}), "<owned text>"},
      {"string_view", formatf("%s", {std::string_view("view")}), "view"},
      {"text is not re-read as a format", formatf("%s", {"100%d"}), "100%d"},
      {"error as %s", formatf("%s", {boom}), "boom"},
      {"decimal", formatf("%d", {42}), "42"},
      {"zero", formatf("%d", {0}), "0"},
      {"negative", formatf("%d", {-7}), "-7"},
      {"int64 min", formatf("%d", {std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808"},
      {"int64 max", formatf("%d", {std::numeric_limits<std::int64_t>::max()}), "9223372036854775807"},
      {"unsigned", formatf("%d", {std::size_t{1024}}), "1024"},
      {"flag true", formatf("%v", {true}), "true"},
      {"flag false", formatf("%v", {false}), "false"},
      {"text as %v", formatf("%v", {"t"}), "t"},
      {"number as %v", formatf("%v", {-12}), "-12"},
      {"error as %v", formatf("%v", {boom}), "boom"},
      {"nil error as %v", formatf("%v", {errorPtr{}}), "<nil>"},
      {"error as %w", formatf("%w", {boom}), "boom"},
      {"quoted", formatf("%q", {"a\"b\n"}), R"("a\"b\n")"},
      {"quoted empty", formatf("%q", {""}), R"("")"},
      {"quoted error", formatf("%q", {boom}), R"("boom")"},
      {"percent", formatf("%%", {}), "%"},
      {"percent between verbs", formatf("%d%%%s", {5, "x"}), "5%x"},
      {"text outside ascii", formatf("%s \xE2\x80\x94 %s", {"\xC3\xA9", "\xE6\x97\xA5"}),
       "\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5"},
  });
}

// Several arguments of different kinds share one list here, so these rows also check that verbs
// take them in order. An empty text for %s is no mistake: the colon and blank before it simply end
// the result.
TEST(Formatf, TheProgramsOwnFormats) {
  check({
      {"upload log", formatf("[%s] uploading %d bytes to /dictate", {"mic", 1024}),
       "[mic] uploading 1024 bytes to /dictate"},
      {"ready log", formatf("ready \xE2\x80\x94 api=%s healthy=%v", {"http://127.0.0.1:9/", false}),
       "ready \xE2\x80\x94 api=http://127.0.0.1:9/ healthy=false"},
      {"ok log", formatf("[%s] ok in %dms: %q", {"mic", 12, "hi\tthere\xC2\xA0"}),
       R"([mic] ok in 12ms: "hi\tthere\u00a0")"},
      {"api status", formatf("API returned %d: %s", {503, ""}), "API returned 503: "},
      {"stage text", formatf("%s: %v", {"network", newError("down")}), "network: down"},
  });
}

// A verb is a single character, so in "%5d" the 5 is the verb: it takes the argument 3, prints
// "%!5(int=3)", and the d that remains is copied as literal text. An unknown verb uses up its
// argument too, which is why "%x" with "a" reports no extra one.
TEST(Formatf, MistakesStayVisible) {
  check({
      {"missing", formatf("%s", {}), "%!s(MISSING)"},
      {"second missing", formatf("%s and %d", {"a"}), "a and %!d(MISSING)"},
      {"number for %s", formatf("%s", {5}), "%!s(int=5)"},
      {"text for %d", formatf("%d", {"x"}), "%!d(string=x)"},
      {"flag for %d", formatf("%d", {true}), "%!d(bool=true)"},
      {"error for %d", formatf("%d", {newError("e")}), "%!d(error=e)"},
      {"number for %q", formatf("%q", {7}), "%!q(int=7)"},
      {"nil error for %s", formatf("%s", {errorPtr{}}), "%!s(<nil>)"},
      {"unknown verb", formatf("%x", {"a"}), "%!x(string=a)"},
      {"width is not supported", formatf("%5d", {3}), "%!5(int=3)d"},
      {"lone percent at the end", formatf("50%", {}), "50%!(NOVERB)"},
      {"extra argument", formatf("%s", {"a", "b"}), "a%!(EXTRA string=b)"},
      {"extra arguments", formatf("x", {1, true}), "x%!(EXTRA int=1, bool=true)"},
  });
}

TEST(Errorf, KeepsTheWrappedErrorAsCause) {
  const errorPtr transport = newError("connection refused");
  errorPtr err = errorf("cannot reach API at %s: %w", {"http://127.0.0.1:1", transport});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "cannot reach API at http://127.0.0.1:1: connection refused");
  // Compares pointers, not texts: the cause must be the very object passed in.
  EXPECT_EQ(err->Unwrap(), transport);
}

// Only %w wraps; %v and %s print the same message and leave the cause null. The cause is null as
// well when %w meets a text, a null error or no argument, yet errorf still returns an error
// carrying the formatted text.
TEST(Errorf, CauseTable) {
  const errorPtr a = newError("a");
  const errorPtr b = newError("b");
  const struct {
    const char* name;
    errorPtr err;
    std::string text;
    errorPtr cause;
  } cases[] = {
      {"no verbs", errorf("plain", {}), "plain", nullptr},
      {"%v does not wrap", errorf("x: %v", {a}), "x: a", nullptr},
      {"%s does not wrap", errorf("x: %s", {a}), "x: a", nullptr},
      {"the first %w wraps", errorf("%w then %w", {a, b}), "a then b", a},
      {"%w after other verbs", errorf("%s %d %w", {"t", 1, b}), "t 1 b", b},
      {"%% does not take an argument", errorf("100%% %w", {a}), "100% a", a},
      {"%w of a text", errorf("%w", {"text"}), "text", nullptr},
      {"%w missing", errorf("%w", {}), "%!w(MISSING)", nullptr},
      {"%w of a nil error", errorf("%w", {errorPtr{}}), "<nil>", nullptr},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the lines below dereference err and a null must end the
    // test first.
    ASSERT_NE(c.err, nullptr) << c.name;
    EXPECT_EQ(c.err->Error(), c.text) << c.name;
    EXPECT_EQ(c.err->Unwrap(), c.cause) << c.name;
  }
}

}  // namespace
}  // namespace scribelet
