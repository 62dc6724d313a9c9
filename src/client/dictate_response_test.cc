#include "client/dictate_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/unicode_text.h"

namespace scribelet {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Records shown field by field, bytes quoted, so that a mismatch says where.
std::string show(const DictateResponse& r);

// A decoded reply, or "fails" when it does not decode.
std::string show(const Expected<DictateResponse>& r) { return r ? show(*r) : "fails"; }

std::string show(const DictateResponse& r) {
  std::string applied;
  for (const auto& a : r.applied) applied += (applied.empty() ? "" : ",") + quoteText(a);
  return "raw_text=" + quoteText(r.raw_text) + " cleaned_text=" + quoteText(r.cleaned_text) +
         " type=" + quoteText(r.type) + " applied=[" + applied + "] error=" + quoteText(r.error) +
         " stage=" + quoteText(r.stage);
}

DictateResponse reply(std::string raw, std::string cleaned = "", std::string type = "",
                      std::vector<std::string> applied = {}, std::string error = "", std::string stage = "") {
  return DictateResponse{std::move(raw),     std::move(cleaned), std::move(type),
                         std::move(applied), std::move(error),   std::move(stage)};
}

TEST(DecodeDictateResponse, Table) {
  const DictateResponse empty{};
  const std::optional<DictateResponse> fails;
  const struct {
    const char* name;
    std::string body;
    std::optional<DictateResponse> want;  // nothing: the body does not decode
  } cases[] = {
      {"every key", R"({"raw_text":"r","cleaned_text":"c","type":"t","applied":["a","b"],"error":"e","stage":"s"})",
       reply("r", "c", "t", {"a", "b"}, "e", "s")},
      {"pretty printed", "{\n  \"raw_text\": \"r\",\n  \"applied\": [\n    \"a\"\n  ]\n}\n", reply("r", "", "", {"a"})},
      {"keys in other cases",
       "{\"RAW_TEXT\":\"r\",\"Cleaned_Text\":\"c\",\"TYPE\":\"t\",\"Applied\":[\"x\"],\"ERROR\":\"e\","
       "\"\xC5\xBFtage\":\"s\"}",
       reply("r", "c", "t", {"x"}, "e", "s")},
      {"unknown keys ignored", R"({"id":7,"meta":{"raw_text":"no"},"list":[{"type":"no"}],"raw_text":"yes"})",
       reply("yes")},
      {"wrong types skipped, others decoded",
       R"({"raw_text":5,"cleaned_text":"c","type":{"x":"y"},"applied":"a","error":["e"],"stage":true})",
       reply("", "c")},
      {"applied with a number is skipped", R"({"applied":["a",1],"type":"t"})", reply("", "", "t")},
      {"applied with a flag is skipped", R"({"applied":[true],"type":"t"})", reply("", "", "t")},
      {"applied with a nested list is skipped", R"({"applied":["a",["b"]],"raw_text":"r"})", reply("r")},
      {"applied with an object is skipped", R"({"applied":[{"raw_text":"no"}],"raw_text":"r"})", reply("r")},
      {"null element is an empty text", R"({"applied":["a",null,"b"]})", reply("", "", "", {"a", "", "b"})},
      {"empty element", R"({"applied":[""]})", reply("", "", "", {""})},
      {"empty applied", R"({"applied":[]})", empty},
      {"null applied", R"({"applied":null})", empty},
      {"null texts", R"({"raw_text":null,"stage":null})", empty},
      {"null after a text is like a missing key", R"({"raw_text":"r","raw_text":null})", reply("r")},
      {"last occurrence wins", R"({"stage":"a","STAGE":"b"})", reply("", "", "", {}, "", "b")},
      {"last applied wins", R"({"applied":["a"],"applied":["b","c"]})", reply("", "", "", {"b", "c"})},
      {"skipped duplicate keeps the earlier value", R"({"type":"t","type":1})", reply("", "", "t")},
      {"skipped applied keeps the earlier list", R"({"applied":["a"],"applied":[1]})", reply("", "", "", {"a"})},
      {"null applied clears the earlier list", R"({"applied":["a"],"applied":null})", empty},
      {"bad bytes inside a value", "{\"raw_text\":\"\xFF\",\"applied\":[\"\xC0\"]}", reply(kFFFD, "", "", {kFFFD})},
      {"lone surrogate", R"({"raw_text":"x\ud800"})", reply("x" + kFFFD)},
      {"empty object", "{}", empty},
      {"top-level null", "null", empty},
      {"JSON white space around", " \r\n\t{\"raw_text\":\"r\"}\n", reply("r")},
      {"unterminated", R"({"raw_text":"r","cleaned_text":"c")", fails},
      {"cut inside a string", R"({"raw_text":"r","cleaned_text":"c)", fails},
      {"trailing garbage", R"({"raw_text":"r"} x)", fails},
      {"two objects", R"({"raw_text":"r"}{"type":"t"})", fails},
      {"empty body", "", fails},
      {"only white space", " \n", fails},
      {"html page", "<html><body>Bad Gateway</body></html>", fails},
      {"top-level array", R"([{"raw_text":"r"}])", fails},
      {"top-level string", R"("r")", fails},
      {"top-level number", "200", fails},
      {"top-level flag", "true", fails},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decodeDictateResponse(c.body)), c.want ? show(*c.want) : "fails") << c.name;
  }
}

TEST(DecodeDictateResponse, ReplyCutAtTheLimitDoesNotDecode) {
  const std::string whole = R"({"raw_text":")" + std::string(1 << 20, 'a') + R"(","type":"text"})";
  EXPECT_EQ(show(decodeDictateResponse(std::string_view(whole).substr(0, 1 << 20))), "fails");
  EXPECT_EQ(decodeDictateResponse(whole)->type, "text");
}

}  // namespace
}  // namespace scribelet
