// Arbitrary text through quoteText, escapeControls and the JSON line writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "protocol/json_line.h"
#include "protocol/messages.h"
#include "text/unicode_text.h"

namespace scribelet::fuzzing {
namespace {

// Judges the quoted form from its own bytes, without comparing it with the input, so any input,
// malformed UTF-8 included, must give one closed literal.
void checkQuoted(std::string_view text) {
  const std::string q = quoteText(text);
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "the quoted text is not in double quotes", q);
  require(toValidUtf8(q) == q, "the quoted text is not valid UTF-8", q);
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and fail the
  // lower bound.
  for (unsigned char c : q) require(c >= 0x20 && c != 0x7F, "the quoted text holds a raw control byte", q);
  // Inside the quotes every double quote is escaped, so the text cannot end early.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\') {
      // The byte after a backslash must lie before the closing quote. In the three bytes "\" the
      // backslash is at 1 and 1 + 2 < 3 fails, because it would escape the closing quote itself.
      require(i + 2 < q.size(), "the quoted text ends in a lone backslash", q);
      ++i;
    } else {
      require(q[i] != '"', "the quoted text holds an unescaped double quote", q);
    }
  }
}

// Nothing that drives a terminal is left, and nothing else is touched: a
// text without control characters comes back as it was.
void checkEscaped(std::string_view text) {
  const std::string e = escapeControls(text);
  bool controls = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F. A lone 0x85 is
    // therefore not counted, nor is 0xC2 0xA0, the no-break space.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    controls = controls || c < 0x20 || c == 0x7F || c1;
  }
  for (std::size_t i = 0; i < e.size(); ++i) {
    const auto c = static_cast<unsigned char>(e[i]);
    require(c >= 0x20 && c != 0x7F, "the escaped text holds a raw control byte", e);
    const bool c1 = c == 0xC2 && i + 1 < e.size() && static_cast<unsigned char>(e[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(e[i + 1]) <= 0x9F;
    require(!c1, "the escaped text holds a C1 control", e);
  }
  // Malformed UTF-8 falls under this too: a lone 0xFF sets no flag, so it must come back
  // unrepaired.
  if (!controls) require(e == text, "a text without controls was changed", e);
}

void checkLine(const std::string& text, bool flag) {
  OutMsg msg;
  for (std::string* field :
       {&msg.type, &msg.job_id, &msg.state, &msg.source, &msg.raw_text, &msg.cleaned_text, &msg.output_type, &msg.stage,
        &msg.error, &msg.api_url, &msg.level, &msg.msg, &msg.detail}) {
    *field = text;
  }
  // The empty middle entry must survive, unlike an empty text field, which is left out of the
  // line.
  msg.applied = {text, "", text};
  // Covers both signs and zero: three bytes with the flag set give -3, four without it give 4, and
  // an empty text gives 0.
  msg.ms = static_cast<std::int64_t>(text.size()) * (flag ? -1 : 1);
  msg.healthy = flag;
  msg.ok = !flag;

  const std::string line = encodeLine(msg);
  const nlohmann::ordered_json value = fuzzing::parseLine(line);
  // The line carries the repaired text, so malformed input is compared in its repaired form.
  const std::string expected = toValidUtf8(text);

  // Keys in record order, empty texts and a zero ms left out, "type" always there.
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  std::vector<std::string> want;
  for (const char* key : {"type", "job_id", "state", "source", "raw_text", "cleaned_text", "output_type", "applied",
                          "ms", "stage", "error", "api_url", "healthy", "ok", "level", "msg", "detail"}) {
    const std::string_view k = key;
    // The excluded keys do not depend on the text being non-empty; ms has its own rule below. An
    // empty text leaves type, applied, healthy and ok.
    const bool isText = k != "type" && k != "applied" && k != "ms" && k != "healthy" && k != "ok";
    if (isText && text.empty()) continue;
    if (k == "ms" && msg.ms == 0) continue;
    want.emplace_back(key);
  }
  require(keys == want, "keys missing, extra or out of order", line);

  for (const auto& item : value.items()) {
    const auto& v = item.value();
    // The applied array is no string and is skipped here; its entries are compared below.
    if (v.is_string()) require(v.get<std::string>() == expected, "a text does not read back", line);
  }
  const auto& applied = value["applied"];
  require(applied.size() == 3 && applied[0] == expected && applied[1] == "" && applied[2] == expected,
          "applied does not read back", line);
  // The guard matters because value is const, and operator[] on a const JSON object must not be
  // given an absent key.
  if (msg.ms != 0) require(value["ms"] == msg.ms, "ms does not read back", line);
  require(value["healthy"] == flag && value["ok"] == !flag, "a flag does not read back", line);
}

}  // namespace

int testOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkQuoted(text);
  checkEscaped(text);
  checkLine(text, size % 2 == 1);
  return 0;
}

}  // namespace scribelet::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return scribelet::fuzzing::testOneInput(data, size);
}
