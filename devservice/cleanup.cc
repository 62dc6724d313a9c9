#include "cleanup.h"

#include <array>
#include <functional>

namespace scribelet::devservice {
namespace {

// The text as a list of words, punctuation marks that stick to what comes
// before them, and line breaks. Rendering puts one blank between words and
// none around line breaks.
struct Token {
  enum Kind { word, mark, lineBreak } kind;
  std::string text;
};
using Tokens = std::vector<Token>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Tokens tokenize(std::string_view raw) {
  Tokens out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '\n') {
      out.push_back({Token::lineBreak, "\n"});
      ++i;
    } else if (isBlank(raw[i])) {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < raw.size() && raw[i] != '\n' && !isBlank(raw[i])) ++i;
      out.push_back({Token::word, std::string(raw.substr(start, i - start))});
    }
  }
  return out;
}

std::string render(const Tokens& ts) {
  std::string out;
  for (const Token& t : ts) {
    if (t.kind == Token::word && !out.empty() && out.back() != '\n') out += ' ';
    out += t.text;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether s ends a sentence: . ? or !, possibly inside closing quotes or
// brackets.
bool endsSentence(std::string_view s) {
  while (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == ')' || s.back() == ']')) s.remove_suffix(1);
  return !s.empty() && (s.back() == '.' || s.back() == '?' || s.back() == '!');
}

struct SpokenMark {
  std::array<const char*, 2> words;  // the second is null for one-word phrases
  const char* text;
  Token::Kind kind;
};

// clang-format off
constexpr SpokenMark kSpokenMarks[] = {
    {{"comma", nullptr}, ",", Token::mark},
    {{"period", nullptr}, ".", Token::mark},
    {{"full", "stop"}, ".", Token::mark},
    {{"question", "mark"}, "?", Token::mark},
    {{"exclamation", "mark"}, "!", Token::mark},
    {{"new", "line"}, "\n", Token::lineBreak},
};
// clang-format on

// The number of tokens from at that spell m, or 0.
std::size_t matches(const Tokens& ts, std::size_t at, const SpokenMark& m) {
  std::size_t n = 0;
  for (const char* w : m.words) {
    if (w == nullptr) break;
    if (at + n >= ts.size() || ts[at + n].kind != Token::word || lower(ts[at + n].text) != w) return 0;
    ++n;
  }
  return n;
}

void spokenPunctuation(Tokens& ts) {
  Tokens out;
  for (std::size_t i = 0; i < ts.size();) {
    std::size_t used = 0;
    for (const SpokenMark& m : kSpokenMarks) {
      used = matches(ts, i, m);
      if (used == 0) continue;
      // A mark needs a word (or mark) on its line to stick to; a line break
      // needs anything at all before it.
      const bool attaches =
          m.kind == Token::lineBreak ? !out.empty() : !out.empty() && out.back().kind != Token::lineBreak;
      if (attaches) {
        out.push_back({m.kind, m.text});
      } else {
        used = 0;
      }
      break;
    }
    if (used == 0) {
      out.push_back(ts[i]);
      used = 1;
    }
    i += used;
  }
  ts = std::move(out);
}

bool isFiller(const std::string& word) {
  std::string w = lower(word);
  while (!w.empty() && (w.back() == ',' || w.back() == '.' || w.back() == ';' || w.back() == ':' || w.back() == '!' ||
                        w.back() == '?')) {
    w.pop_back();
  }
  return w == "um" || w == "uh" || w == "er" || w == "erm";
}

void fillers(Tokens& ts) {
  Tokens out;
  for (Token& t : ts) {
    if (t.kind == Token::word && isFiller(t.text)) continue;
    // A mark whose word was a filler would now open its line.
    if (t.kind == Token::mark && (out.empty() || out.back().kind == Token::lineBreak)) continue;
    out.push_back(std::move(t));
  }
  ts = std::move(out);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void capitalization(Tokens& ts) {
  bool sentenceStart = true;
  for (Token& t : ts) {
    switch (t.kind) {
      case Token::lineBreak: sentenceStart = true; break;
      case Token::mark: sentenceStart = endsSentence(t.text); break;
      case Token::word:
        if (sentenceStart) {
          // Past opening quotes or brackets; "2nd" keeps its "n".
          for (char& c : t.text) {
            if (!isAlnum(c) && static_cast<unsigned char>(c) < 0x80) continue;
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            break;
          }
        }
        sentenceStart = endsSentence(t.text);
        break;
    }
  }
}

void finalPunctuation(Tokens& ts) {
  std::size_t last = ts.size();
  while (last > 0 && ts[last - 1].kind == Token::lineBreak) --last;
  if (last == 0) return;
  std::string& text = ts[last - 1].text;
  if (endsSentence(text)) return;
  if (text.back() == ',') {
    text.back() = '.';
  } else {
    ts.insert(ts.begin() + static_cast<std::ptrdiff_t>(last), Token{Token::mark, "."});
  }
}

}  // namespace

CleanupResult cleanUp(std::string_view raw) {
  CleanupResult result;
  Tokens ts = tokenize(raw);
  std::string text = render(ts);
  if (text != raw) result.applied.push_back("whitespace");

  const std::pair<const char*, std::function<void(Tokens&)>> steps[] = {
      {"spoken_punctuation", spokenPunctuation},
      {"fillers", fillers},
      {"capitalization", capitalization},
      {"final_punctuation", finalPunctuation},
  };
  for (const auto& [name, step] : steps) {
    step(ts);
    std::string after = render(ts);
    if (after != text) result.applied.push_back(name);
    text = std::move(after);
  }
  result.text = std::move(text);
  return result;
}

}  // namespace scribelet::devservice
