/*
 * Checks the exact bytes that appendJsonString and encodeLine write. A table fixes the escape for
 * chosen inputs, and a sweep over short inputs parses the output again with a separate JSON
 * library. The encodeLine tests compare whole lines, so they pin down key order and left-out
 * fields as well as values. The last ones look at line feeds, escaping in each kind of text and a
 * text of a megabyte.
 */
#include "protocol/json_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "text/unicode_text.h"

namespace scribelet {
namespace {

// Starts from an empty string, so the result is the JSON string alone, with its quotation marks.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, EscapingTable) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello", R"("hello")"},
      {"quotation mark", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"backspace", "\b", R"("\u0008")"},
      {"form feed", "\f", R"("\u000c")"},
      {"vertical tab", "\v", R"("\u000b")"},
      {"nul", std::string("\0", 1), R"("\u0000")"},
      {"unit separator", "\x1f", R"("\u001f")"},
      {"html characters", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       R"("a\u2029b")"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"FF alone", "\xFF", R"("\ufffd")"},
      {"FF between letters",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"solidus unchanged", "a/b", R"("a/b")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"apostrophe unchanged", "'", R"("'")"},
      {"characters outside ascii", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"valid replacement character", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"no-break space unchanged", "\xC2\xA0", "\"\xC2\xA0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.name;
}

// The existing text must stay in front. No closing brace is expected, because the function writes
// only the string.
TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendJsonString(out, "v");
  EXPECT_EQ(out, R"({"k":"v")");
}

// Every one- and two-byte input: the output is JSON that reads back as the
// input with bad bytes replaced, and carries none of the bytes that must not
// appear raw.
TEST(AppendJsonString, EveryShortInputReadsBack) {
  // -1 stands for "no first byte", so the one-byte inputs run in the same loop: 257 times 256, or
  // 65,792 inputs.
  for (int a = -1; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in;
      if (a >= 0) in.push_back(static_cast<char>(a));
      in.push_back(static_cast<char>(b));
      std::string out = jsonString(in);
      // Drops the enclosing quotation marks. The unsigned type matters: as signed chars, bytes
      // from 0x80 up would be negative and fail the test against 0x20.
      for (unsigned char c : out.substr(1, out.size() - 2)) {
        ASSERT_TRUE(c >= 0x20 && c != '<' && c != '>' && c != '&') << quoteText(in) << " -> " << quoteText(out);
      }
      // toValidUtf8 has to replace bad bytes one for one as well, or the two sides would differ in
      // the number of U+FFFD.
      ASSERT_EQ(nlohmann::json::parse(out).get<std::string>(), toValidUtf8(in)) << quoteText(in);
    }
  }
}

// Empty texts, an empty applied list, absent flags and a zero ms are left out; type is written
// even when empty.
TEST(EncodeLine, OmissionRulesAndKeyOrder) {
  const OutMsg empty;

  OutMsg unknownType;
  unknownType.type = "error";
  unknownType.stage = "protocol";
  unknownType.error = "unknown type: ";

  // healthy is set to false, not absent, so it has to appear in the line.
  OutMsg ready;
  ready.type = "ready";
  ready.api_url = "http://127.0.0.1:1/";
  ready.healthy = false;

  OutMsg health;
  health.type = "health_result";
  health.ok = false;
  health.detail = "no 200 from http://127.0.0.1:1//health";

  OutMsg healthOK;
  healthOK.type = "health_result";
  healthOK.ok = true;
  healthOK.detail = "http://127.0.0.1:1";

  OutMsg log;
  log.type = "log";
  log.level = "info";
  log.msg = "a <b> & c";

  OutMsg emptyLog;
  emptyLog.type = "log";
  emptyLog.level = "info";

  OutMsg result;
  result.type = "result";
  result.job_id = "j1";
  result.source = "mic";
  result.raw_text = "hello";
  result.cleaned_text = "Hello.";
  result.output_type = "text";
  result.applied = {"punctuation", "casing"};
  result.ms = 1234;

  // Only an empty list is left out. A list with one empty text is written as [""], because its
  // elements are not tested.
  OutMsg oneEmptyApplied;
  oneEmptyApplied.type = "result";
  oneEmptyApplied.applied = {""};

  OutMsg emptyApplied;
  emptyApplied.type = "result";
  emptyApplied.applied = {};

  // ms is a plain number without an absent state, so setting it to 0 looks the same as never
  // setting it, and the key is left out.
  OutMsg failedFast;
  failedFast.type = "error";
  failedFast.job_id = "j2";
  failedFast.source = "mic";
  failedFast.ms = 0;
  failedFast.stage = "network";
  failedFast.error = "network: down";

  OutMsg negative;
  negative.type = "error";
  negative.ms = -5;

  // The lowest 64-bit value has no positive counterpart, so code that negates before printing
  // would overflow. Its 20 characters fit the 24-byte buffer in appendInteger.
  OutMsg extremes;
  extremes.type = "x";
  extremes.ms = std::numeric_limits<std::int64_t>::min();

  // The empty text in the middle of applied must keep its place and its commas.
  OutMsg all;
  all.type = "t";
  all.job_id = "j";
  all.state = "sending";
  all.source = "s";
  all.raw_text = "r";
  all.cleaned_text = "c";
  all.output_type = "o";
  all.applied = {"a", "", "b"};
  all.ms = 9007199254740993;  // past the range a double holds exactly
  all.stage = "st";
  all.error = "e";
  all.api_url = "u";
  all.healthy = true;
  all.ok = true;
  all.level = "info";
  all.msg = "m";
  all.detail = "d";

  // Copies failedFast and adds two facts, so the expected line differs from the earlier one only
  // by origin and sent after the error.
  OutMsg nothingSent = failedFast;
  nothingSent.origin = "sidecar";
  nothingSent.sent = false;

  OutMsg answered;
  answered.type = "error";
  answered.stage = "transcribe";
  answered.error = "transcribe: API returned 503: busy";
  answered.origin = "service";
  answered.sent = true;
  answered.http_status = 503;

  // The seventeen fields of all plus three more. http_status can be absent, so 0 counts as a value
  // here, unlike in ms.
  OutMsg everyField = all;
  everyField.origin = "o";
  everyField.sent = true;
  everyField.http_status = 0;  // set, so written even as 0

  // The lines are compared as text rather than parsed, since parsing would hide a change in key
  // order or escaping.
  const struct {
    const char* name;
    // Refers to the records above, which outlive the table.
    const OutMsg& msg;
    std::string want;
  } cases[] = {
      {"empty record", empty, "{\"type\":\"\"}\n"},
      {"unknown type", unknownType, "{\"type\":\"error\",\"stage\":\"protocol\",\"error\":\"unknown type: \"}\n"},
      {"ready after a failed probe", ready,
       "{\"type\":\"ready\",\"api_url\":\"http://127.0.0.1:1/\",\"healthy\":false}\n"},
      {"failed health", health,
       "{\"type\":\"health_result\",\"ok\":false,\"detail\":\"no 200 from http://127.0.0.1:1//health\"}\n"},
      {"good health", healthOK, "{\"type\":\"health_result\",\"ok\":true,\"detail\":\"http://127.0.0.1:1\"}\n"},
      {"log with html characters", log,
       "{\"type\":\"log\",\"level\":\"info\",\"msg\":\"a \\u003cb\\u003e \\u0026 c\"}\n"},
      {"log with an empty text", emptyLog, "{\"type\":\"log\",\"level\":\"info\"}\n"},
      {"result", result,
       "{\"type\":\"result\",\"job_id\":\"j1\",\"source\":\"mic\",\"raw_text\":\"hello\",\"cleaned_text\":\"Hello.\","
       "\"output_type\":\"text\",\"applied\":[\"punctuation\",\"casing\"],\"ms\":1234}\n"},
      {"one empty applied step", oneEmptyApplied, "{\"type\":\"result\",\"applied\":[\"\"]}\n"},
      {"no applied steps", emptyApplied, "{\"type\":\"result\"}\n"},
      {"zero ms left out", failedFast,
       "{\"type\":\"error\",\"job_id\":\"j2\",\"source\":\"mic\",\"stage\":\"network\",\"error\":\"network: down\"}\n"},
      {"negative ms", negative, "{\"type\":\"error\",\"ms\":-5}\n"},
      {"lowest ms", extremes, "{\"type\":\"x\",\"ms\":-9223372036854775808}\n"},
      {"all seventeen fields", all,
       "{\"type\":\"t\",\"job_id\":\"j\",\"state\":\"sending\",\"source\":\"s\",\"raw_text\":\"r\",\"cleaned_text\":"
       "\"c\","
       "\"output_type\":\"o\",\"applied\":[\"a\",\"\",\"b\"],\"ms\":9007199254740993,\"stage\":\"st\",\"error\":\"e\","
       "\"api_url\":\"u\",\"healthy\":true,\"ok\":true,\"level\":\"info\",\"msg\":\"m\",\"detail\":\"d\"}\n"},
      {"facts after the error, sent false", nothingSent,
       "{\"type\":\"error\",\"job_id\":\"j2\",\"source\":\"mic\",\"stage\":\"network\",\"error\":\"network: down\","
       "\"origin\":\"sidecar\",\"sent\":false}\n"},
      {"facts with a status", answered,
       "{\"type\":\"error\",\"stage\":\"transcribe\",\"error\":\"transcribe: API returned 503: busy\","
       "\"origin\":\"service\",\"sent\":true,\"http_status\":503}\n"},
      {"all twenty fields", everyField,
       "{\"type\":\"t\",\"job_id\":\"j\",\"state\":\"sending\",\"source\":\"s\",\"raw_text\":\"r\",\"cleaned_text\":"
       "\"c\",\"output_type\":\"o\",\"applied\":[\"a\",\"\",\"b\"],\"ms\":9007199254740993,\"stage\":\"st\","
       "\"error\":\"e\",\"origin\":\"o\",\"sent\":true,\"http_status\":0,\"api_url\":\"u\",\"healthy\":true,"
       "\"ok\":true,\"level\":\"info\",\"msg\":\"m\",\"detail\":\"d\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeLine(c.msg), c.want) << c.name;
}

// The reader on the other side splits at line feeds, so one left raw inside a text would cut the
// record in two.
TEST(EncodeLine, ExactlyOneLineFeedAtTheEnd) {
  OutMsg msg;
  // type, msg and applied are written by separate code in encodeLine, so each of them gets a line
  // feed.
  msg.type = "log\n";
  msg.msg = "line one\nline two\r\n";
  msg.applied = {"\n"};
  std::string line = encodeLine(msg);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // find gives the first line feed; when that is also the last byte, there is no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(EncodeLine, EscapesEveryTextAndAppliedElement) {
  OutMsg msg;
  msg.type = "<";
  msg.job_id = "\xFF";
  msg.applied = {"&", "\b"};
  msg.detail = "\xE2\x80\xA8";
  EXPECT_EQ(encodeLine(msg),
            "{\"type\":\"\\u003c\",\"job_id\":\"\\ufffd\",\"applied\":[\"\\u0026\",\"\\u0008\"],"
            "\"detail\":\"\\u2028\"}\n");
}

TEST(EncodeLine, LargeTextComesOutWhole) {
  OutMsg msg;
  msg.type = "log";
  // The letters form one long unchanged run that is copied only when the final < is reached, so a
  // run lost before an escape would show here.
  msg.msg = std::string(1 << 20, 'a') + "<";
  std::string line = encodeLine(msg);
  const std::string head = "{\"type\":\"log\",\"msg\":\"";
  ASSERT_EQ(line.size(), head.size() + (1u << 20) + 6 + 3);
  EXPECT_EQ(line.compare(0, head.size(), head), 0);
  EXPECT_EQ(line.substr(line.size() - 9), "\\u003c\"}\n");
}

}  // namespace
}  // namespace scribelet
