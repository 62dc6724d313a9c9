// The engine on a record of every field kind under both rules for wrong
// types. The wire records' own tables (protocol/decode_test.cc,
// client/dictate_response_test.cc) cover the key rules in depth; these are
// the combinations that neither record has: a list of texts in a record whose
// wrong types fail, a flag in one whose wrong types are skipped.
#include "records/record_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribelet::records {
namespace {

struct Sample {
  std::string name;
  std::optional<bool> on;
  std::vector<std::string> tags;
};

constexpr Field<Sample> kSampleFields[] = {
    {"name", &Sample::name},
    {"on", &Sample::on},
    {"tags", &Sample::tags},
};

std::string show(const Expected<Sample>& s) {
  if (!s) return "fails: " + s.error().message;
  std::string tags;
  for (const std::string& t : s->tags) tags += (tags.empty() ? "" : ",") + t;
  return "name=" + s->name + " on=" + (!s->on ? "absent" : *s->on ? "true" : "false") + " tags=[" + tags + "]";
}

TEST(DecodeRecord, EveryFieldKindUnderBothRules) {
  const struct {
    const char* text;
    std::string failing;   // where a wrong type fails
    std::string skipping;  // where it is skipped
  } cases[] = {
      {R"({"name":"n","on":true,"tags":["a",null]})", "name=n on=true tags=[a,]", "name=n on=true tags=[a,]"},
      {R"({"NAME":"a","name":"b","On":false,"TAGS":["x"],"tags":null})", "name=b on=false tags=[]",
       "name=b on=false tags=[]"},
      {R"({"tags":["a",1],"name":"n"})",
       R"(fails: "tags" must be a list of strings or null, not a list holding a number)", "name=n on=absent tags=[]"},
      {R"({"Tags":[["a"]]})", R"(fails: "Tags" must be a list of strings or null, not a list holding an array)",
       "name= on=absent tags=[]"},
      {R"({"tags":"a","name":"n"})", R"(fails: "tags" must be a list of strings or null, not a string)",
       "name=n on=absent tags=[]"},
      {R"({"on":"yes","name":"n"})", R"(fails: "on" must be true, false or null, not a string)",
       "name=n on=absent tags=[]"},
      {R"({"name":{},"on":true})", R"(fails: "name" must be a string or null, not an object)", "name= on=true tags=[]"},
      {R"({"name":1,"on":2})", R"(fails: "name" must be a string or null, not a number)", "name= on=absent tags=[]"},
      {"[]", "fails: a sample must be a JSON object or null, not an array",
       "fails: a sample must be a JSON object or null, not an array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decodeRecord(c.text, kSampleFields, WrongType::fails, "a sample")), c.failing) << c.text;
    EXPECT_EQ(show(decodeRecord(c.text, kSampleFields, WrongType::skipped, "a sample")), c.skipping) << c.text;
  }
}

// A text that is not JSON says so, even where it also holds a wrong type.
TEST(DecodeRecord, BadJsonIsReportedBeforeAWrongType) {
  for (const WrongType wrongType : {WrongType::fails, WrongType::skipped}) {
    const Expected<Sample> got = decodeRecord(R"({"name":1,)", kSampleFields, wrongType, "a sample");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message.find("must be"), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace scribelet::records
