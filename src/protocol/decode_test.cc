/*
 * Feeds whole request lines to decodeRequest and checks the record or the error that comes back.
 * Lines that decode are compared with an expected InMsg, which small helpers build and show turns
 * into text. Lines that fail must give an error text, and some rows also name a part it has to
 * contain. Separate tests cover numbers outside a double's range and very deep nesting, both under
 * keys the record does not have.
 */
#include "protocol/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/unicode_text.h"

namespace scribelet {
namespace {

// U+FFFD in UTF-8. The decoder puts one in place of each ill-formed byte, so the cut-off sequence
// E2 82 gives two, and one in place of a lone surrogate escape.
const std::string kFFFD = "\xEF\xBF\xBD";

// Records shown field by field, bytes quoted, so that a mismatch says where.
std::string show(const InMsg& m) {
  // Keeps an absent flag apart from false; comparing plain truth values would let a lost
  // "cleanup":false pass.
  auto flag = [](const std::optional<bool>& f) { return !f ? "absent" : *f ? "true" : "false"; };
  // A member added to InMsg has to be added here too, or a difference in it goes unnoticed by the
  // comparisons below.
  return "type=" + quoteText(m.type) + " job_id=" + quoteText(m.job_id) + " wav_path=" + quoteText(m.wav_path) +
         " source=" + quoteText(m.source) + " dictation_options=" + quoteText(m.dictation_options) +
         " cleanup=" + flag(m.cleanup) + " facts=" + flag(m.facts);
}

// The defaults equal those of a fresh InMsg, so request("health") also states that the other
// members stay untouched. wav_path, dictation_options and facts cannot be set through it.
InMsg request(std::string type, std::string jobId = "", std::string source = "",
              std::optional<bool> cleanup = std::nullopt) {
  InMsg m;
  m.type = std::move(type);
  m.job_id = std::move(jobId);
  m.source = std::move(source);
  m.cleanup = cleanup;
  return m;
}

// Leaves type empty, as the lines it is compared with carry only the facts key.
InMsg withFacts(bool facts) {
  InMsg m;
  m.facts = facts;
  return m;
}

// ---- requests that decode ----

TEST(DecodeRequest, Decodes) {
  // Gives each member a value, so that two keys swapped in the field table would show up.
  InMsg full;
  full.type = "dictate";
  full.job_id = "j1";
  full.wav_path = "/home/ada/a b.wav";
  full.source = "mic";
  full.dictation_options = R"({"lang":"en"})";
  full.cleanup = false;
  full.facts = true;

  const struct {
    const char* name;
    std::string line;
    InMsg want;
  } cases[] = {
      {"health", R"({"type":"health"})", request("health")},
      {"every field",
       R"({"type":"dictate","job_id":"j1","wav_path":"/home/ada/a b.wav","source":"mic",)"
       R"("dictation_options":"{\"lang\":\"en\"}","cleanup":false,"facts":true})",
       full},
      {"empty object", "{}", InMsg{}},
      {"null alone", "null", InMsg{}},
      {"null with blanks around", " \t null \r\n", InMsg{}},
      {"blanks between tokens", " { \"type\" : \"health\" } ", request("health")},
      {"key in capitals", R"({"TYPE":"health"})", request("health")},
      {"key in mixed case", R"({"Job_ID":"7"})", request("", "7")},
      {"key with long s",
       "{\"\xC5\xBF"
       "ource\":\"s\"}",
       request("", "", "s")},
      {"key with long s escaped", R"({"\u017fOURCE":"s"})", request("", "", "s")},
      {"cleanup in capitals", R"({"CLEANUP":true})", request("", "", "", true)},
      {"key spelled with an escape", R"({"ty\u0070e":"health"})", request("health")},
      {"values are not folded", R"({"type":"Health"})", request("Health")},
      {"last occurrence wins", R"({"type":"a","type":"b"})", request("b")},
      {"folded duplicate after the exact key wins", R"({"type":"a","TYPE":"b"})", request("b")},
      {"exact duplicate after the folded key wins", R"({"TYPE":"b","type":"a"})", request("a")},
      {"null text", R"({"type":null,"job_id":null})", InMsg{}},
      {"null after a text is like a missing key", R"({"type":"x","type":null})", request("x")},
      {"cleanup true", R"({"cleanup":true})", request("", "", "", true)},
      {"cleanup false", R"({"cleanup":false})", request("", "", "", false)},
      {"cleanup null", R"({"cleanup":null})", InMsg{}},
      {"cleanup null after true", R"({"cleanup":true,"cleanup":null})", InMsg{}},
      {"cleanup last wins", R"({"cleanup":false,"Cleanup":true})", request("", "", "", true)},
      {"facts true", R"({"facts":true})", withFacts(true)},
      {"facts false", R"({"facts":false})", withFacts(false)},
      {"facts null", R"({"facts":null})", InMsg{}},
      {"facts in capitals", R"({"FACTS":true})", withFacts(true)},
      {"unknown keys of every kind",
       R"({"n":1.5e3,"i":-2,"b":true,"z":null,"s":"x","o":{"type":"no","a":[1,{"job_id":"no"}]},)"
       R"("a":[{"type":"no"}],"type":"health"})",
       request("health")},
      {"unknown key whose value would be the wrong type", R"({"typo":1,"job":[],"type":"t"})", request("t")},
      {"bad bytes inside a value",
       "{\"type\":\"a\xFF"
       "b\"}",
       request("a" + kFFFD + "b")},
      {"truncated sequence inside a value", "{\"job_id\":\"\xE2\x82\"}", request("", kFFFD + kFFFD)},
      {"bad byte in a key makes it unknown", "{\"ty\xFFpe\":\"x\"}", InMsg{}},
      {"escapes", R"({"type":"\u0068ealth","job_id":"a\"b\\c\/d\n"})", request("health", "a\"b\\c/d\n")},
      {"surrogate pair", R"({"type":"\ud83d\ude00"})", request("\xF0\x9F\x98\x80")},
      {"lone high surrogate", R"({"type":"\ud800"})", request(kFFFD)},
      {"lone low surrogate", R"({"type":"a\uDC00b"})", request("a" + kFFFD + "b")},
      {"high surrogate before a letter", R"({"type":"\ud800\u0041"})", request(kFFFD + "A")},
      {"high surrogate before a pair", R"({"type":"\ud800\ud800\udc00"})", request(kFFFD + "\xF0\x90\x80\x80")},
      {"escaped backslash before u", R"({"type":"\\ud800"})", request("\\ud800")},
      {"lone surrogate in an unknown key's value", R"({"x":"\udfff","type":"t"})", request("t")},
  };
  for (const auto& c : cases) {
    const Expected<InMsg> got = decodeRequest(c.line);
    // Stops the test before *got is read from a failed result; error() is evaluated only when the
    // check fails.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(show(*got), show(c.want)) << c.name;
  }
}

// An ignored number needs correct JSON syntax but need not fit a double.
TEST(DecodeRequest, NumbersBeyondADoubleUnderUnknownKeysAreIgnored) {
  // 1 followed by 400 zeros is 10^400, while the largest double is about 1.8e308. It overflows
  // without having an exponent.
  const std::string digits400 = "1" + std::string(400, '0');
  const std::vector<std::string> lines = {
      R"({"type":"health","x":1e999})",
      R"({"x":[-1e400, 1e-400],"type":"health"})",
      "{\"type\":\"health\",\"x\":" + digits400 + "}",
      R"({"type":"health","x":"1e999 stays text"})",
  };
  for (const std::string& line : lines) {
    const Expected<InMsg> msg = decodeRequest(line);
    ASSERT_TRUE(msg) << line;
    EXPECT_EQ(msg->type, "health") << line;
  }
  // The first line fails because type takes no number. The others break the number syntax under an
  // unknown key: a leading zero, no digit after the point, a second exponent. Skipping a value
  // does not skip its syntax check.
  for (const char* invalid : {R"({"type":1e999})", R"({"type":"health","x":01e999})", R"({"type":"health","x":1.e999})",
                              R"({"type":"health","x":1e999e1})"}) {
    EXPECT_FALSE(decodeRequest(invalid)) << invalid;
  }
}

// Both lines end with a type key, so the test also shows that decoding finds its way back to the
// outer object after the nested value.
TEST(DecodeRequest, DeepNestingUnderAnUnknownKey) {
  // Close to the longest line there is; the parser must neither recurse nor
  // build the ignored value.
  constexpr std::size_t depth = 400'000;
  // 400,000 opening and as many closing brackets make a line of about 800 kB.
  const std::string arrays = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"type\":\"health\"}";
  std::string objects = "{\"x\":";
  // Each opening {"type": takes 8 bytes, so 50,000 of them fill the same 400,000 bytes as the
  // opening brackets above. The nested type keys must not be taken for the request's own; the
  // innermost holds 1, which would fail as a type.
  for (std::size_t i = 0; i < depth / 8; ++i) objects += "{\"type\":";
  objects += "1" + std::string(depth / 8, '}') + ",\"type\":\"health\"}";

  for (const std::string& line : {arrays, objects}) {
    const Expected<InMsg> got = decodeRequest(line);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->type, "health");
  }
}

// ---- requests that fail ----

// A string literal with its NUL bytes, all but the terminating one.
template <std::size_t N>
std::string withNul(const char (&literal)[N]) {
  // The length has to be passed, since a string built from the pointer alone stops at the first
  // NUL. For "a\0b" N is 4 and the result has 3 bytes.
  return std::string(literal, N - 1);
}

// Covers wrong top-level values, wrong field types and broken syntax. An error about a field
// quotes the key as the line spells it, so "JOB_ID" is expected and not "job_id". A good field
// does not rescue a line with a bad one, nor does an earlier good duplicate of the same key. A NUL
// must not pass for the end of the line, or the junk after it would go unnoticed.
TEST(DecodeRequest, Fails) {
  const struct {
    const char* name;
    std::string line;
    std::string mentions;  // a part of the error's text
  } cases[] = {
      {"array", "[]", "array"},
      {"array of a request", R"([{"type":"health"}])", "array"},
      {"string", R"("health")", "string"},
      {"number", "1", "number"},
      {"true", "true", "boolean"},
      {"false", "false", "boolean"},
      {"text of a number", R"({"type":1})", "\"type\""},
      {"text of a flag", R"({"type":true})", "boolean"},
      {"text of an object", R"({"type":{}})", "object"},
      {"text of an array", R"({"type":["health"]})", "array"},
      {"folded key of a number", R"({"JOB_ID":5})", "\"JOB_ID\""},
      {"cleanup of a string", R"({"cleanup":"true"})", "\"cleanup\""},
      {"cleanup of a number", R"({"cleanup":0})", "number"},
      {"cleanup of an array", R"({"cleanup":[]})", "array"},
      {"facts of a string", R"({"type":"dictate","facts":"true"})",
       "\"facts\" must be true, false or null, not a string"},
      {"facts of a number", R"({"type":"dictate","facts":1})", "\"facts\" must be true, false or null, not a number"},
      {"facts of an object", R"({"type":"dictate","facts":{}})", "object"},
      {"one bad field spoils the line", R"({"type":"health","job_id":"j","cleanup":"x"})", "cleanup"},
      {"bad field after a good duplicate", R"({"type":"health","type":2})", "type"},
      {"trailing garbage", R"({"type":"health"} x)", ""},
      {"two objects", R"({"type":"health"}{})", ""},
      {"two nulls", "null null", ""},
      {"trailing comma", R"({"type":"health",})", ""},
      {"unterminated", R"({"type":"health")", ""},
      {"unquoted key", R"({type:"health"})", ""},
      {"single quotes", R"({'type':'health'})", ""},
      {"empty line", "", ""},
      {"raw control character in a string",
       "{\"type\":\"a\x01"
       "b\"}",
       ""},
      {"bad escape", R"({"type":"\x41"})", ""},
      {"short unicode escape", R"({"type":"\u12"})", ""},
      {"invalid byte outside strings", "{\"type\":\"health\"}\xFF", ""},
      {"invalid byte alone", "\xFF", "\\xff"},
      {"byte order mark", "\xEF\xBB\xBF{}", ""},
      {"comment", R"({"type":"health"} // note)", ""},
      {"wrong type and bad syntax", R"({"type":1,)", ""},
      {"NUL after the value", withNul("{\"type\":\"health\"}\0junk"), "NUL"},
      {"NUL inside a string", withNul("{\"type\":\"hea\0lth\"}"), ""},
  };
  for (const auto& c : cases) {
    const Expected<InMsg> msg = decodeRequest(c.line);
    // error() may be read only once this has shown that there is no value.
    ASSERT_FALSE(msg) << c.name;
    const std::string text = msg.error().message;
    EXPECT_FALSE(text.empty()) << c.name;
    // The JSON library starts its exception texts with this prefix; it must not reach the message.
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << c.name << ": " << text;
    // An empty mentions is found at position 0 in any text, so those rows ask only for a failure
    // with a non-empty message.
    EXPECT_NE(text.find(c.mentions), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace scribelet
