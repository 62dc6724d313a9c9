#include "records/parser_input.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "text/unicode_text.h"

namespace scribelet::records {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[at], or -1.
long hex4(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites the escapes of unpaired surrogates inside strings ("\ud800") as
// "\ufffd", which has the same length: the parser refuses them, while the
// rule is that they read as U+FFFD. Outside strings nothing is touched, so
// text that is not JSON stays not JSON.
void replaceLoneSurrogates(std::string& s) {
  if (s.find('\\') == std::string::npos) return;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != 'u') {
      ++i;  // a short escape such as \" or \\ is one more byte
      continue;
    }
    const long u = hex4(s, i + 2);
    if (u < 0) continue;  // a broken escape: the parser reports it
    if (isHighSurrogate(u) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        isLowSurrogate(hex4(s, i + 8))) {
      i += 11;  // a proper pair
      continue;
    }
    if (isHighSurrogate(u) || isLowSurrogate(u)) s.replace(i + 2, 4, "fffd");
    i += 5;
  }
}

// Whether text is one number as JSON writes it:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

// Under a key that nothing reads such a number must not spoil the line (the
// parser stops at it with an error), and under a key that is read any
// number is the wrong type anyway. The text is compacted as it is read: the
// bytes kept move down behind each replaced number, each at most once.
std::size_t replaceHugeNumbers(std::string& s) {
  std::size_t kept = 0;     // the end of the text kept so far
  std::size_t pending = 0;  // the first byte read but not yet kept
  std::size_t moved = 0;
  auto keep = [&](std::size_t end) {
    const std::size_t n = end - pending;
    if (kept != pending && n > 0) {
      std::memmove(s.data() + kept, s.data() + pending, n);
      moved += n;
    }
    kept += n;
    pending = end;
  };
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < s.size() && std::strchr("+-.0123456789eE", s[end]) != nullptr && s[end] != '\0') ++end;
    const std::string literal = s.substr(i, end - i);
    const double value = isJsonNumber(literal) ? std::strtod(literal.c_str(), nullptr) : 0.0;
    if (std::isinf(value)) {
      keep(i + 1);  // up to the number's first byte, which becomes the 0
      s[kept - 1] = '0';
      pending = end;
    }
    i = end - 1;
  }
  keep(s.size());
  s.resize(kept);
  return moved;
}

std::string parserInput(std::string_view text) {
  std::string out = toValidUtf8(text);
  replaceLoneSurrogates(out);
  // Only an exponent or some 309 digits make a number that large.
  if (out.size() > 308 || out.find_first_of("eE") != std::string::npos) replaceHugeNumbers(out);
  return out;
}

}  // namespace scribelet::records
