#include "text/unicode_text.h"

#include <cstdint>

#include <utf8proc.h>

#include "text/ascii.h"

namespace scribelet {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points with Unicode's White_Space property; utf8proc has no
// query for it.
bool isWhiteSpace(char32_t cp) {
  // clang-format off
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004:
    case 0x2005: case 0x2006: case 0x2007: case 0x2008: case 0x2009:
    case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
  // clang-format on
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t cp) {
  if (cp == 0x20) return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Whether the key's character c folds to the name's ASCII character n.
bool foldsTo(char32_t c, char n) {
  if (c == static_cast<unsigned char>(n)) return true;
  const char lower = asciiLower(n);
  if (lower < 'a' || lower > 'z') return false;  // only letters fold
  if (c < 0x80) return asciiLower(static_cast<char>(c)) == lower;
  // The two characters outside ASCII whose simple case folding is an ASCII letter.
  return (c == 0x017F && lower == 's') || (c == 0x212A && lower == 'k');
}

}  // namespace

std::size_t decodeUtf8(std::string_view text, char32_t& cp) {
  utf8proc_int32_t value = -1;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                              static_cast<utf8proc_ssize_t>(text.size()), &value);
  if (n <= 0) {
    cp = kReplacement;
    return 0;
  }
  cp = static_cast<char32_t>(value);
  return static_cast<std::size_t>(n);
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

std::string_view trimSpace(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    std::size_t n = decodeUtf8(text, cp);
    if (n == 0 || !isWhiteSpace(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Every white-space character is at most three bytes long. A well-formed
    // sequence that ends the text begins with a lead byte, so it cannot be
    // the tail of a longer sequence.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (decodeUtf8(text.substr(text.size() - len), cp) == len) {
        n = len;
        break;
      }
    }
    if (n == 0 || !isWhiteSpace(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

namespace {

// What the quoting rule escapes: in a quoted text everything that is not
// printable, the quotes and backslashes that delimit it, and invalid bytes;
// in a plain text only the control characters, which could drive a terminal.
enum class Escapes { quoted, controlsOnly };

// Appends text with the quoting rule's escapes for what `escapes` covers.
void appendEscaped(std::string& out, std::string_view text, Escapes escapes) {
  const bool quoted = escapes == Escapes::quoted;
  while (!text.empty()) {
    char32_t cp;
    std::size_t n = decodeUtf8(text, cp);
    if (n == 0) {
      if (quoted) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(text[0]), 2);
      } else {
        out.push_back(text[0]);
      }
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (quoted ? isPrintable(cp) : !(cp >= 0x80 && cp <= 0x9F)) {
          out.append(text.substr(0, n));
        } else if (cp <= 0xFFFF) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    text.remove_prefix(n);
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  appendEscaped(out, text, Escapes::quoted);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, Escapes::controlsOnly);
  return out;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;  // beginning of the well-formed stretch not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decodeUtf8(text.substr(i), cp);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(text.substr(start, i - start));
    appendUtf8(out, kReplacement);
    ++i;  // one replacement per byte: the next byte gets its own chance
    start = i;
  }
  out.append(text.substr(start));
  return out;
}

bool keyFoldEquals(std::string_view key, std::string_view name) {
  if (key == name) return true;
  std::size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    char32_t c;
    std::size_t len = decodeUtf8(key.substr(k), c);
    if (len == 0 || !foldsTo(c, n)) return false;
    k += len;
  }
  return k == key.size();
}

}  // namespace scribelet
