/*
 * Pins the exact text of the messages on the wire: a builder makes each one, encodeLine turns it
 * into a line, and the whole line is compared with a literal. A changed key order, an extra key or
 * a missing one therefore fails the test, not just a wrong value.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_line.h"

namespace scribelet {
namespace {

// Each kind of message carries its own keys and no others; a zero ms and an
// unstated fact are left out.
TEST(MessageBuilders, EachKindWithItsKeys) {
  // ErrorFacts{true, true, 500} must give origin "service", sent true and http_status 500, while a
  // default ErrorFacts{} gives "sidecar" and "sent":false with no http_status.
  const struct {
    const char* name;
    // Held by value: withFacts returns a reference to the builder's temporary, which is gone once
    // the table is initialized.
    OutMsg msg;
    std::string line;
  } cases[] = {
      {"ready", message::ready("http://h/", false), R"({"type":"ready","api_url":"http://h/","healthy":false})"},
      {"health result", message::healthResult(true, "http://h/"),
       R"({"type":"health_result","ok":true,"detail":"http://h/"})"},
      {"status", message::status("j", "mic", "sending"),
       R"({"type":"status","job_id":"j","state":"sending","source":"mic"})"},
      {"result", message::result("j", "mic", "r", "c", "t", {"a", "b"}, 12),
       R"({"type":"result","job_id":"j","source":"mic","raw_text":"r","cleaned_text":"c","output_type":"t",)"
       R"("applied":["a","b"],"ms":12})"},
      {"protocol error", message::error("", "", "protocol", "unknown type: x"),
       R"({"type":"error","stage":"protocol","error":"unknown type: x"})"},
      {"upload error", message::error("j", "mic", "network", "network: down", 7),
       R"({"type":"error","job_id":"j","source":"mic","ms":7,"stage":"network","error":"network: down"})"},
      {"error with facts from the service",
       message::error("j", "mic", "asr", "asr: API returned 500: x", 7).withFacts(ErrorFacts{true, true, 500}),
       R"({"type":"error","job_id":"j","source":"mic","ms":7,"stage":"asr","error":"asr: API returned 500: x",)"
       R"("origin":"service","sent":true,"http_status":500})"},
      {"error with facts of nothing sent", message::error("j", "mic", "read", "read wav: x").withFacts(ErrorFacts{}),
       R"({"type":"error","job_id":"j","source":"mic","stage":"read","error":"read wav: x","origin":"sidecar",)"
       R"("sent":false})"},
      {"log", message::log("hello"), R"({"type":"log","level":"info","msg":"hello"})"},
  };
  // The literals in the table omit the line feed that encodeLine puts at the end, so it is added
  // here.
  for (const auto& c : cases) EXPECT_EQ(encodeLine(c.msg), c.line + "\n") << c.name;
  // Empty facts differ from ErrorFacts{}: nullopt adds none of the three keys.
  EXPECT_EQ(encodeLine(message::error("j", "mic", "read", "read wav: x").withFacts(std::nullopt)),
            R"({"type":"error","job_id":"j","source":"mic","stage":"read","error":"read wav: x"})"
            "\n")
      << "no facts to state";
}

}  // namespace
}  // namespace scribelet
