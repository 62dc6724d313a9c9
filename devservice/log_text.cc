/*
 * Copies a text byte by byte, replacing control characters by visible escapes and leaving all
 * other bytes alone.
 */
#include "log_text.h"

#include <fmt/format.h>

namespace scribelet::devservice {

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or bytes from 0x80 up could be negative and pass as below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the C1 controls, in UTF-8.
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
          out.push_back(text[i]);
        }
    }
  }
  return out;
}

}  // namespace scribelet::devservice
