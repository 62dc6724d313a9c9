// Decoding JSON into the program's records by its key rules: keys matched
// exactly first, then under simple case folding; unknown keys ignored; the
// last occurrence of a key wins, in document order; invalid UTF-8 inside
// strings becomes U+FFFD. A record is described by a table of its fields;
// the decoders of the wire records include this in their source files only.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/quoted.h"
#include "text/unicode_text.h"

namespace scribelet::records {

using Json = nlohmann::json;

// The JSON kinds a handler can meet as a value.
enum class ValueKind { null, boolean, number, string, object, array };

// "a number", "an object", ... as messages name a value.
const char* describe(ValueKind kind);

// The text the parser reads: invalid UTF-8 bytes and unpaired surrogate
// escapes turned into U+FFFD, which the parser accepts inside strings and
// rejects outside them, and out-of-range numbers turned into 0.
std::string prepare(std::string_view text);

// Replaces each number literal outside strings whose value is beyond a
// double's range (1e999) with 0, in place and in one pass. Returns how many
// bytes it moved to a new place, never more than the text's length: a line
// full of such numbers costs no more than its length.
std::size_t replaceHugeNumbers(std::string& s);

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const nlohmann::detail::exception& ex);

// The SAX handler interface, with the value events funnelled into one
// call per kind; the subclass decides what a value means where it stands.
template <typename Derived>
class SaxBase {
 public:
  bool null() { return self().value(ValueKind::null, nullptr); }
  bool boolean(bool b) { return self().flagValue(b); }
  bool number_integer(Json::number_integer_t) { return self().value(ValueKind::number, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return self().value(ValueKind::number, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return self().value(ValueKind::number, nullptr); }
  bool string(Json::string_t& s) { return self().value(ValueKind::string, &s); }
  bool binary(Json::binary_t&) { return self().value(ValueKind::string, nullptr); }  // not produced by JSON text
  bool start_object(std::size_t) { return self().open(ValueKind::object); }
  bool start_array(std::size_t) { return self().open(ValueKind::array); }
  bool end_object() { return self().close(); }
  bool end_array() { return self().close(); }
  bool key(Json::string_t& k) { return self().onKey(k); }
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
    Json::sax_parse(prepared.data(), prepared.data() + prepared.size(), &handler);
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

  bool value(ValueKind kind, Json::string_t* s) {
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

  bool onKey(const Json::string_t& k) {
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
      typeError =
          fmt::format("{} must be a list of strings or null, not a list holding {}", Quoted{keyText_}, describe(kind));
    }
  }

  void wrongTop(ValueKind kind) {
    if (!topError) topError = fmt::format("a JSON object or null, not {}", describe(kind));
    if (kWrongType == WrongType::fails && !typeError) typeError = "a request must be " + *topError;
  }

  std::size_t depth_ = 0;                 // containers open around the next event
  const Field<Record>* field_ = nullptr;  // the field the next value at depth 1 fills
  std::string keyText_;                   // that field's key as the line spells it
  const Field<Record>* list_ = nullptr;   // the list of texts being read, at depth 2
  bool listBad_ = false;                  // that list holds an element that is not a text or null
  std::vector<std::string> items_;        // its elements so far
};

}  // namespace scribelet::records
