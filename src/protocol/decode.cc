#include "protocol/decode.h"

#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/quoted.h"
#include "text/unicode_text.h"

namespace scribelet {
namespace {

using json = nlohmann::json;

// The JSON kinds a handler can meet as a value.
enum class ValueKind { null, boolean, number, string, object, array };

const char* describe(ValueKind kind) {
  switch (kind) {
    case ValueKind::null: return "null";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::number: return "a number";
    case ValueKind::string: return "a string";
    case ValueKind::object: return "an object";
    case ValueKind::array: return "an array";
  }
  return "a value";
}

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

// Replaces number literals outside strings whose value is beyond a double's
// range (1e999) with 0: the parser stops at them with an error, yet a number
// under a key that nothing reads must not spoil the line, and under a key
// that is read any number is the wrong type anyway.
void replaceHugeNumbers(std::string& s) {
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
      s[i] = '0';
      s.erase(i + 1, end - i - 1);
      end = i + 1;
    }
    i = end - 1;
  }
}

// The text the parser reads: invalid UTF-8 bytes and unpaired surrogate
// escapes turned into U+FFFD, which the parser accepts inside strings and
// rejects outside them, and out-of-range numbers turned into 0.
std::string prepare(std::string_view text) {
  std::string out = toValidUtf8(text);
  replaceLoneSurrogates(out);
  // Only an exponent or some 309 digits make a number that large.
  if (out.size() > 308 || out.find_first_of("eE") != std::string::npos) replaceHugeNumbers(out);
  return out;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The SAX handler interface, with the value events funnelled into one
// call per kind; the subclass decides what a value means where it stands.
template <typename Derived>
class SaxBase {
 public:
  bool null() { return self().value(ValueKind::null, nullptr); }
  bool boolean(bool b) { return self().flagValue(b); }
  bool number_integer(json::number_integer_t) { return self().value(ValueKind::number, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return self().value(ValueKind::number, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return self().value(ValueKind::number, nullptr); }
  bool string(json::string_t& s) { return self().value(ValueKind::string, &s); }
  bool binary(json::binary_t&) { return self().value(ValueKind::string, nullptr); }  // not produced by JSON text
  bool start_object(std::size_t) { return self().open(ValueKind::object); }
  bool start_array(std::size_t) { return self().open(ValueKind::array); }
  bool end_object() { return self().close(); }
  bool end_array() { return self().close(); }
  bool key(json::string_t& k) { return self().onKey(k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxError = parserMessage(ex);
    return false;
  }

  std::optional<std::string> syntaxError;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Runs the parser over the prepared text. On a syntax error (or anything
// after the one value) handler.syntaxError is set.
template <typename Handler>
void parse(std::string_view text, Handler& handler) {
  std::string prepared = prepare(text);
  // The parser reads a first byte 0xEF as the start of a byte order mark and
  // skips a whole one, which is not JSON; either way its message would talk
  // about the mark. No value begins with 0xEF, so say what is there instead.
  if (!prepared.empty() && static_cast<unsigned char>(prepared[0]) == 0xEF) {
    char32_t cp;
    std::size_t n = decodeUtf8(text, cp);
    handler.syntaxError = fmt::format("invalid character {} at the start", Quoted{text.substr(0, n == 0 ? 1 : n)});
    return;
  }
  try {
    json::sax_parse(prepared.data(), prepared.data() + prepared.size(), &handler);
  } catch (const std::exception& ex) {
    // The parser reports through parse_error; this is only for allocation
    // failures and the like.
    if (!handler.syntaxError) handler.syntaxError = ex.what();
  }
  // The parser takes a NUL byte for the end of the input, so a value followed
  // by one and anything after it would pass as the whole text. A NUL inside a
  // string is refused by the parser itself; one that got past it stands
  // after the value.
  if (!handler.syntaxError) {
    const std::size_t nul = prepared.find('\0');
    if (nul != std::string::npos) {
      handler.syntaxError = fmt::format("unexpected NUL byte at offset {} after the value", nul);
    }
  }
}

// ---- records ----

// What a field holds, from the member it fills.
enum class FieldKind { text, flag, texts };

// One key of a wire record: its JSON key, the member it fills and, from that
// member's type, its kind.
template <typename Record>
struct Field {
  using Text = std::string Record::*;
  using Flag = std::optional<bool> Record::*;
  using Texts = std::vector<std::string> Record::*;

  constexpr Field(std::string_view key, Text member) : key(key), kind(FieldKind::text), text(member) {}
  constexpr Field(std::string_view key, Flag member) : key(key), kind(FieldKind::flag), flag(member) {}
  constexpr Field(std::string_view key, Texts member) : key(key), kind(FieldKind::texts), texts(member) {}

  std::string_view key;
  FieldKind kind;
  Text text = nullptr;
  Flag flag = nullptr;
  Texts texts = nullptr;
};

constexpr Field<InMsg> kRequestFields[] = {
    {"type", &InMsg::type},
    {"job_id", &InMsg::job_id},
    {"wav_path", &InMsg::wav_path},
    {"source", &InMsg::source},
    {"dictation_options", &InMsg::dictation_options},
    {"cleanup", &InMsg::cleanup},
};

constexpr Field<DictateResponse> kReplyFields[] = {
    {"raw_text", &DictateResponse::raw_text},
    {"cleaned_text", &DictateResponse::cleaned_text},
    {"type", &DictateResponse::type},
    {"applied", &DictateResponse::applied},
    {"error", &DictateResponse::error},
    {"stage", &DictateResponse::stage},
};

// The field that key names, exactly first and then under simple case
// folding, or null.
template <typename Record, std::size_t N>
const Field<Record>* matchKey(const std::string& key, const Field<Record> (&fields)[N]) {
  for (const Field<Record>& f : fields) {
    if (key == f.key) return &f;
  }
  for (const Field<Record>& f : fields) {
    if (keyFoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

// What a value of the wrong type does: a request fails as a whole, a reply
// skips that key and decodes the others. So does a value at the top that is
// neither an object nor null.
enum class WrongType { fails, skipped };

// Fills one record from the keys of the top-level object by its table of
// fields; keys it does not know and everything nested below them are passed
// over. The table is a template argument so that matching a key is unrolled
// over known keys.
template <typename Record, const auto& kFields, WrongType kWrongType>
class RecordHandler : public SaxBase<RecordHandler<Record, kFields, kWrongType>> {
 public:
  Record record;
  std::optional<std::string> typeError;  // the first value of a wrong type, where that fails
  std::optional<std::string> topError;   // the value at the top is neither an object nor null

  bool value(ValueKind kind, json::string_t* s) {
    if (list_ != nullptr && depth_ == 2) {
      // An element of a list of texts: a text, or null for an empty one.
      if (kind == ValueKind::string) {
        items_.push_back(s != nullptr ? *s : std::string());
      } else if (kind == ValueKind::null) {
        items_.emplace_back();
      } else {
        badItem(kind);
      }
      return true;
    }
    if (depth_ == 0) {
      if (kind != ValueKind::null) wrongTop(kind);
      return true;
    }
    if (depth_ == 1 && field_ != nullptr) {
      // null leaves a text as it is, like a missing key; it unsets a flag
      // and empties a list.
      if (field_->kind == FieldKind::text && kind == ValueKind::string) {
        record.*(field_->text) = s != nullptr ? *s : std::string();
      } else if (kind == ValueKind::null) {
        if (field_->kind == FieldKind::flag) (record.*(field_->flag)).reset();
        if (field_->kind == FieldKind::texts) (record.*(field_->texts)).clear();
      } else {
        wrongType(kind);
      }
      field_ = nullptr;
    }
    return true;
  }

  bool flagValue(bool b) {
    if (depth_ == 1 && field_ != nullptr && field_->kind == FieldKind::flag) {
      record.*(field_->flag) = b;
      field_ = nullptr;
      return true;
    }
    return value(ValueKind::boolean, nullptr);
  }

  bool open(ValueKind kind) {
    if (list_ != nullptr && depth_ == 2) badItem(kind);  // a nested list or object
    if (depth_ == 0 && kind != ValueKind::object) wrongTop(kind);
    if (depth_ == 1 && field_ != nullptr) {
      if (field_->kind == FieldKind::texts && kind == ValueKind::array) {
        list_ = field_;
        listBad_ = false;
        items_.clear();
      } else {
        wrongType(kind);
      }
      field_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (list_ != nullptr && depth_ == 1) {
      if (!listBad_) record.*(list_->texts) = std::move(items_);
      list_ = nullptr;
      items_.clear();
    }
    return true;
  }

  bool onKey(const json::string_t& k) {
    if (depth_ == 1) {
      field_ = matchKey(k, kFields);
      if (field_ != nullptr && kWrongType == WrongType::fails) keyText_ = k;
    }
    return true;
  }

 private:
  // Type errors are kept and the parse goes on, so that a line that is also
  // not valid JSON reports that first.
  void wrongType(ValueKind kind) {
    if (kWrongType == WrongType::skipped || typeError) return;
    switch (field_->kind) {
      case FieldKind::text:
        typeError = fmt::format("{} must be a string or null, not {}", Quoted{keyText_}, describe(kind));
        break;
      case FieldKind::flag:
        typeError = fmt::format("{} must be true, false or null, not {}", Quoted{keyText_}, describe(kind));
        break;
      case FieldKind::texts:
        typeError = fmt::format("{} must be a list of strings or null, not {}", Quoted{keyText_}, describe(kind));
        break;
    }
  }

  // An element of the list being read that is not a text or null: the
  // list is skipped as a whole.
  void badItem(ValueKind kind) {
    listBad_ = true;
    if (kWrongType == WrongType::fails && !typeError) {
      typeError = fmt::format("{} must be a list of strings or null, not a list holding {}", Quoted{keyText_}, describe(kind));
    }
  }

  void wrongTop(ValueKind kind) {
    if (!topError) topError = fmt::format("a JSON object or null, not {}", describe(kind));
    if (kWrongType == WrongType::fails && !typeError) typeError = "a request must be " + *topError;
  }

  std::size_t depth_ = 0;                  // containers open around the next event
  const Field<Record>* field_ = nullptr;   // the field the next value at depth 1 fills
  std::string keyText_;                    // that field's key as the line spells it
  const Field<Record>* list_ = nullptr;    // the list of texts being read, at depth 2
  bool listBad_ = false;                   // that list holds an element that is not a text or null
  std::vector<std::string> items_;         // its elements so far
};

}  // namespace

Expected<InMsg> decodeRequest(std::string_view line) {
  RecordHandler<InMsg, kRequestFields, WrongType::fails> handler;
  parse(line, handler);
  if (handler.syntaxError) return Failure{std::move(*handler.syntaxError)};
  if (handler.typeError) return Failure{std::move(*handler.typeError)};
  return std::move(handler.record);
}

Expected<DictateResponse> decodeDictateResponse(std::string_view body) {
  RecordHandler<DictateResponse, kReplyFields, WrongType::skipped> handler;
  parse(body, handler);
  if (handler.syntaxError) return Failure{std::move(*handler.syntaxError)};
  if (handler.topError) return Failure{"a reply must be " + std::move(*handler.topError)};
  return std::move(handler.record);
}

}  // namespace scribelet
