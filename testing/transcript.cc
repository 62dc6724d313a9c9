/*
 * Turns transcript text into a Transcript and supplies the text operations needed to compare a
 * session with it. Parsing goes line by line: the first word or mark chooses the case, an indented
 * line adds to the reply or request opened above it, and the first malformed line ends the parse
 * with an error. Escapes are resolved here for most text that is sent or served, while
 * placeholders stay in place until fillIn is called with their values. multipartParts renders a
 * received form in the same notation as the "part" lines, so that the two can be compared as text.
 */
#include "testing/transcript.h"

#include <charconv>
#include <cstdio>

namespace scribelet::testsupport {
namespace {

constexpr std::string_view kAnyRest = "{...}";

// A text shorter than the prefix compares unequal, since substr cuts the count to what is there.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number must take up the whole text: "12" is read, while "12x", " 12" and "" fail. For an
// unsigned Number a minus sign fails too.
template <typename Number>
bool readNumber(std::string_view text, Number& n) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

// The first word of text, and text after it and one space.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  // The split is at a single space, so two in a row leave the second at the start of the rest: "a
  // b" gives "a" and " b".
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// "Name: value" as a header.
bool readHeader(std::string_view text, std::pair<std::string, std::string>& header) {
  // The first ": " divides the header, so the value may hold more of them: "A: b: c" gives the
  // name "A" and the value "b: c".
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  header = {std::string(text.substr(0, colon)), std::string(text.substr(colon + 2))};
  return true;
}

// Good for one parse, because parse moves t_ out. It holds references to the caller's path and
// error string, which must outlive it; error is written on failure and left as it was on success.
class Parser {
 public:
  Parser(const std::string& path, std::string& error) : path_(path), error_(error) { t_.path = path; }

  std::optional<Transcript> parse(std::string_view text) {
    int number = 0;
    // A line feed at the very end adds no extra empty line, and an empty text gives a Transcript
    // with its defaults.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++number;
      if (!line(number, text.substr(start, end - start))) return std::nullopt;
      start = end + 1;
    }
    return std::move(t_);
  }

 private:
  bool fail(int number, const std::string& why) {
    error_ = path_ + ":" + std::to_string(number) + ": " + why;
    return false;
  }

  bool line(int n, std::string_view text) {
    // Blank lines and comments return before open_ is cleared, so they may stand between a reply
    // and its indented lines. Anything else that is not indented closes the open reply or request.
    if (text.empty() || text[0] == '#') return true;
    if (startsWith(text, "  ")) return continuation(n, text.substr(2));
    open_ = Open::nothing;
    if (startsWith(text, "> ") || text == ">") {
      // A bare ">" writes an empty line. Its size is 1, and substr(2) would throw, so the start is
      // capped at the text's size.
      t_.steps.push_back({true, true, {n, unescapeBytes(text.substr(std::min<std::size_t>(2, text.size())))}});
      return true;
    }
    if (startsWith(text, ">- ")) {
      t_.steps.push_back({true, false, {n, unescapeBytes(text.substr(3))}});
      return true;
    }
    if (startsWith(text, "< ")) {
      // Expected output keeps its escapes as written, unlike the text of a write.
      t_.steps.push_back({false, true, {n, std::string(text.substr(2))}});
      return true;
    }
    if (startsWith(text, "! ")) {
      t_.stderrChecked = true;
      t_.stderrLines.push_back({n, std::string(text.substr(2))});
      return true;
    }
    const auto [word, rest] = firstWord(text);
    if (word == "env") {
      // The first '=' divides name from value, so the value may contain others. A name must come
      // before it.
      const std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos || eq == 0) return fail(n, "env wants NAME=value");
      const std::string value = unescapeBytes(rest.substr(eq + 1));
      // This variable is kept apart from env so that an "unset" line can clear it. The last env or
      // unset line for it decides.
      if (rest.substr(0, eq) == "DICTATION_API_URL") {
        t_.apiUrl = value;
      } else {
        t_.env.push_back(std::string(rest.substr(0, eq + 1)) + value);
      }
      return true;
    }
    if (word == "unset") {
      if (rest != "DICTATION_API_URL") return fail(n, "only DICTATION_API_URL can be unset");
      t_.apiUrl.reset();
      return true;
    }
    if (word == "args") {
      for (std::string_view left = rest; !left.empty();) {
        auto [arg, after] = firstWord(left);
        // Extra spaces give empty words, which are dropped. An argument that contains a space has
        // to be written with %20, since escapes are resolved after the split.
        if (!arg.empty()) t_.args.push_back(unescapeBytes(arg));
        left = after;
      }
      return true;
    }
    if (word == "file") {
      auto [name, spec] = firstWord(rest);
      auto [kind, value] = firstWord(spec);
      TranscriptFile file{n, std::string(name), {}, 0, false};
      // Without a slash the name cannot lead into another folder once it is appended to the
      // scratch folder.
      if (name.empty() || name.find('/') != std::string_view::npos) return fail(n, "a file needs a plain name");
      if (kind == "size") {
        file.sized = true;
        if (!readNumber(value, file.size)) return fail(n, "file size wants a number of bytes");
      } else if (kind == "text") {
        file.bytes = unescapeBytes(value);
      } else {
        return fail(n, "file wants NAME size N or NAME text CONTENT");
      }
      t_.files.push_back(std::move(file));
      return true;
    }
    if (word == "reply") {
      auto [method, more] = firstWord(rest);
      auto [path, status] = firstWord(more);
      TranscriptReply reply{n, std::string(method), std::string(path), 0, {}, {}, false};
      if (method.empty() || path.empty() || !readNumber(status, reply.status)) {
        return fail(n, "reply wants METHOD PATH STATUS");
      }
      t_.replies.push_back(std::move(reply));
      // Set after the reply is in the list, so continuation can rely on replies.back() being this
      // one. The request case does the same.
      open_ = Open::reply;
      return true;
    }
    if (word == "request") {
      auto [method, path] = firstWord(rest);
      if (method.empty() || path.empty()) return fail(n, "request wants METHOD PATH");
      t_.requestsChecked = true;
      t_.requests.push_back({n, std::string(method), std::string(path), {}});
      open_ = Open::request;
      return true;
    }
    if (word == "requests" && rest == "none") {
      // The flag with an empty list means that no request at all is expected; without the flag,
      // requests are not compared.
      t_.requestsChecked = true;
      return true;
    }
    if (word == "stderr" && rest == "empty") {
      t_.stderrChecked = true;
      return true;
    }
    if (word == "exit") {
      t_.exitLine = n;
      if (!readNumber(rest, t_.exitStatus)) return fail(n, "exit wants a status");
      return true;
    }
    if (word == "connections") {
      std::size_t count = 0;
      if (!readNumber(rest, count)) return fail(n, "connections wants a number");
      // Staying empty until such a line is read keeps "not checked" distinct from an expected
      // count of 0.
      t_.connections = count;
      t_.connectionsLine = n;
      return true;
    }
    return fail(n, "unknown line: " + std::string(text));
  }

  // An indented line: belongs to the reply or request above it.
  bool continuation(int n, std::string_view text) {
    const auto [word, rest] = firstWord(text);
    if (open_ == Open::reply) {
      TranscriptReply& reply = t_.replies.back();
      // The whole line must be "gzip"; anything after it makes the line an error.
      if (text == "gzip") {
        reply.gzip = true;
        return true;
      }
      if (word == "body") {
        reply.body = unescapeBytes(rest);
        return true;
      }
      std::pair<std::string, std::string> header;
      if (word == "header" && readHeader(rest, header)) {
        reply.headers.push_back(std::move(header));
        return true;
      }
      return fail(n, "a reply takes gzip, body TEXT or header Name: value");
    }
    if (open_ == Open::request) {
      std::pair<std::string, std::string> header;
      // The check is stored as text and taken apart again when requests are compared. That later
      // code cuts at ": " and " = " without testing that they are there, so a form accepted here
      // must contain its separator.
      if ((word == "header" && readHeader(rest, header)) || (word == "no" && startsWith(rest, "header ")) ||
          (word == "part" && rest.find(" = ") != std::string_view::npos)) {
        t_.requests.back().checks.push_back({n, std::string(text)});
        return true;
      }
      return fail(n, "a request takes header Name: value, no header Name or part NAME ... = CONTENT");
    }
    return fail(n, "an indented line belongs under a reply or a request");
  }

  enum class Open { nothing, reply, request };
  const std::string& path_;
  std::string& error_;
  Transcript t_;
  Open open_ = Open::nothing;
};

}  // namespace

std::optional<Transcript> parseTranscript(const std::string& path, std::string_view text, std::string& error) {
  return Parser(path, error).parse(text);
}

std::string unescapeBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is, including one too near the end.
    // "%41" becomes 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
    // gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended when printed:
    // 0xE9 gives "%E9". '%' itself becomes "%25", so unescapeBytes restores the original bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '%') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string fillIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    // The search goes on behind the inserted value, so a value that contains its own mark does not
    // loop. Later entries of values do see text inserted by earlier ones, which makes their order
    // matter.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

bool lineMatches(std::string_view expected, std::string_view actual) {
  // "ab{...}" accepts "ab" as well as "abc", and "{...}" alone accepts any line.
  if (expected.size() >= kAnyRest.size() && expected.substr(expected.size() - kAnyRest.size()) == kAnyRest) {
    return startsWith(actual, expected.substr(0, expected.size() - kAnyRest.size()));
  }
  return expected == actual;
}

std::optional<std::vector<std::string>> multipartParts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string closing = "\r\n" + delimiter + "--\r\n";
  if (!startsWith(body, delimiter + "\r\n") || body.size() < delimiter.size() + closing.size() ||
      body.substr(body.size() - closing.size()) != closing) {
    return std::nullopt;
  }
  // Between the first delimiter line and the closing one: parts separated
  // by CR LF and a delimiter line.
  std::string_view inner = body.substr(delimiter.size() + 2, body.size() - delimiter.size() - 2 - closing.size());
  const std::string separator = "\r\n" + delimiter + "\r\n";
  std::vector<std::string> parts;
  for (;;) {
    // For the last part next is npos, and substr then takes everything that is left.
    const std::size_t next = inner.find(separator);
    std::string_view part = inner.substr(0, next);
    const std::size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    // The head keeps the CR LF of its last header line, so every header in it ends the same way
    // and the search for a line end below finds one. Content starts after the first blank line;
    // later blank lines belong to it.
    std::string_view head = part.substr(0, headEnd + 2);
    const std::string_view content = part.substr(headEnd + 4);

    constexpr std::string_view disposition = "Content-Disposition: form-data; name=\"";
    // Headers are taken in a fixed order: the disposition with its name, an optional filename,
    // then an optional type. Each step removes what it has read from head, so anything left over
    // at the end means a different form.
    if (!startsWith(head, disposition)) return std::nullopt;
    head.remove_prefix(disposition.size());
    std::size_t quote = head.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    std::string line(head.substr(0, quote));
    head.remove_prefix(quote + 1);
    constexpr std::string_view filename = "; filename=\"";
    if (startsWith(head, filename)) {
      head.remove_prefix(filename.size());
      quote = head.find('"');
      if (quote == std::string_view::npos) return std::nullopt;
      line += " filename=" + std::string(head.substr(0, quote));
      head.remove_prefix(quote + 1);
    }
    if (!startsWith(head, "\r\n")) return std::nullopt;
    head.remove_prefix(2);
    constexpr std::string_view type = "Content-Type: ";
    if (startsWith(head, type)) {
      head.remove_prefix(type.size());
      const std::size_t end = head.find("\r\n");
      line += " type=" + std::string(head.substr(0, end));
      head.remove_prefix(end + 2);
    }
    if (!head.empty()) return std::nullopt;  // a header this form does not have
    // A part named "f" with filename "a.wav", type "audio/wav" and the content "x" and a line feed
    // becomes "f filename=a.wav type=audio/wav = x%0A".
    parts.push_back(line + " = " + escapeBytes(content));
    if (next == std::string_view::npos) break;
    inner.remove_prefix(next + separator.size());
  }
  return parts;
}

}  // namespace scribelet::testsupport
