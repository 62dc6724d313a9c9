#include "protocol/json_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "text/ascii.h"
#include "text/unicode_text.h"

namespace scribelet {
namespace {

// ASCII bytes that go out as they are; everything else below 0x80 is escaped.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      // Other controls and the HTML-sensitive < > & as \u00xx.
      out += "\\u00";
      appendHex(out, c, 2);
    }
  }
}

// Each field is written as ,"key":value; the leading comma is always right
// because "type" is always written first.
void textField(std::string& out, std::string_view keyPart, const std::string& value) {
  if (value.empty()) return;
  out.append(keyPart);
  appendJsonString(out, value);
}

void flagField(std::string& out, std::string_view keyPart, const std::optional<bool>& value) {
  if (!value) return;
  out.append(keyPart);
  out.append(*value ? "true" : "false");
}

// A whole number in decimal: no fraction, no exponent.
void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* const end = text.data() + text.size();
  const char* p = text.data();
  const char* run = p;  // start of the bytes that go out unchanged
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++p;
        continue;
      }
      out.append(run, p);
      appendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    char32_t cp;
    std::size_t n = decodeUtf8(std::string_view(p, static_cast<std::size_t>(end - p)), cp);
    if (n == 0) {
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;  // one replacement for each byte that is not well-formed
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript.
      out.append(run, p);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      run = p + n;
    }
    p += n;
  }
  out.append(run, p);
  out.push_back('"');
}

std::string encodeLine(const OutMsg& msg) {
  std::size_t size = 256 + msg.type.size() + msg.job_id.size() + msg.state.size() + msg.source.size() +
                     msg.raw_text.size() + msg.cleaned_text.size() + msg.output_type.size() + msg.stage.size() +
                     msg.error.size() + msg.origin.size() + msg.api_url.size() + msg.level.size() + msg.msg.size() +
                     msg.detail.size();
  for (const std::string& a : msg.applied) size += a.size() + 3;
  std::string out;
  out.reserve(size + size / 8);  // a little room for escapes

  out += "{\"type\":";
  appendJsonString(out, msg.type);
  textField(out, ",\"job_id\":", msg.job_id);
  textField(out, ",\"state\":", msg.state);
  textField(out, ",\"source\":", msg.source);
  textField(out, ",\"raw_text\":", msg.raw_text);
  textField(out, ",\"cleaned_text\":", msg.cleaned_text);
  textField(out, ",\"output_type\":", msg.output_type);
  if (!msg.applied.empty()) {
    out += ",\"applied\":[";
    for (std::size_t i = 0; i < msg.applied.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendJsonString(out, msg.applied[i]);
    }
    out.push_back(']');
  }
  if (msg.ms != 0) {
    out += ",\"ms\":";
    appendInteger(out, msg.ms);
  }
  textField(out, ",\"stage\":", msg.stage);
  textField(out, ",\"error\":", msg.error);
  textField(out, ",\"origin\":", msg.origin);
  flagField(out, ",\"sent\":", msg.sent);
  if (msg.http_status) {
    out += ",\"http_status\":";
    appendInteger(out, *msg.http_status);
  }
  textField(out, ",\"api_url\":", msg.api_url);
  flagField(out, ",\"healthy\":", msg.healthy);
  flagField(out, ",\"ok\":", msg.ok);
  textField(out, ",\"level\":", msg.level);
  textField(out, ",\"msg\":", msg.msg);
  textField(out, ",\"detail\":", msg.detail);
  out += "}\n";
  return out;
}

}  // namespace scribelet
