#include "records/record_decoder.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/parser_input.h"
#include "text/quoted.h"
#include "text/unicode_text.h"

namespace scribelet::records {
namespace {

using Json = nlohmann::json;

// The JSON kinds a handler can meet as a value.
enum class ValueKind { null, boolean, number, string, object, array };

// "a number", "an object", ... as messages name a value.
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

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The slot that key names, exactly first and then under simple case
// folding, or null.
const FieldSlot* matchKey(const std::string& key, std::span<const FieldSlot> slots) {
  for (const FieldSlot& s : slots) {
    if (key == s.key) return &s;
  }
  for (const FieldSlot& s : slots) {
    if (keyFoldEquals(key, s.key)) return &s;
  }
  return nullptr;
}

template <typename T>
T* member(const FieldSlot* slot) {
  T* const* target = slot == nullptr ? nullptr : std::get_if<T*>(&slot->target);
  return target == nullptr ? nullptr : *target;
}

// nlohmann's SAX handler for one record: fills the slots from the keys of
// the top-level object; keys it does not know and everything nested below
// them are passed over. Each key's value goes to its slot as it is met, so
// the last occurrence of a key wins whichever spelling it has.
class RecordHandler {
 public:
  RecordHandler(std::span<const FieldSlot> slots, WrongType wrongType, std::string_view recordName)
      : slots_(slots), wrongType_(wrongType), recordName_(recordName) {}

  std::optional<std::string> syntaxError;  // the text is not one JSON value
  std::optional<std::string> problem;      // the first value that fails the record

  // The value events, funnelled into one call per kind.
  bool null() { return value(ValueKind::null, nullptr); }
  bool boolean(bool b) { return flagValue(b); }
  bool number_integer(Json::number_integer_t) { return value(ValueKind::number, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return value(ValueKind::number, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(ValueKind::number, nullptr); }
  bool string(Json::string_t& s) { return value(ValueKind::string, &s); }
  bool binary(Json::binary_t&) { return value(ValueKind::string, nullptr); }  // not produced by JSON text
  bool start_object(std::size_t) { return open(ValueKind::object); }
  bool start_array(std::size_t) { return open(ValueKind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) { return onKey(k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxError = parserMessage(ex);
    return false;
  }

 private:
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
      if (auto* text = member<std::string>(field_); text != nullptr && kind == ValueKind::string) {
        *text = s != nullptr ? *s : std::string();
      } else if (kind == ValueKind::null) {
        if (auto* flag = member<std::optional<bool>>(field_)) flag->reset();
        if (auto* texts = member<std::vector<std::string>>(field_)) texts->clear();
      } else {
        wrongType(kind);
      }
      field_ = nullptr;
    }
    return true;
  }

  bool flagValue(bool b) {
    if (auto* flag = depth_ == 1 ? member<std::optional<bool>>(field_) : nullptr) {
      *flag = b;
      field_ = nullptr;
      return true;
    }
    return value(ValueKind::boolean, nullptr);
  }

  bool open(ValueKind kind) {
    if (list_ != nullptr && depth_ == 2) badItem(kind);  // a nested list or object
    if (depth_ == 0 && kind != ValueKind::object) wrongTop(kind);
    if (depth_ == 1 && field_ != nullptr) {
      if (member<std::vector<std::string>>(field_) != nullptr && kind == ValueKind::array) {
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
      if (!listBad_) *member<std::vector<std::string>>(list_) = std::move(items_);
      list_ = nullptr;
      items_.clear();
    }
    return true;
  }

  bool onKey(const Json::string_t& k) {
    if (depth_ == 1) {
      field_ = matchKey(k, slots_);
      if (field_ != nullptr && wrongType_ == WrongType::fails) keyText_ = k;
    }
    return true;
  }

  // Wrong types are kept and the parse goes on, so that a text that is also
  // not valid JSON reports that first.
  void wrongType(ValueKind kind) {
    if (wrongType_ == WrongType::skipped || problem) return;
    const char* wanted = member<std::string>(field_) != nullptr           ? "a string or null"
                         : member<std::optional<bool>>(field_) != nullptr ? "true, false or null"
                                                                          : "a list of strings or null";
    problem = fmt::format("{} must be {}, not {}", Quoted{keyText_}, wanted, describe(kind));
  }

  // An element of the list being read that is not a text or null: the
  // list is skipped as a whole.
  void badItem(ValueKind kind) {
    listBad_ = true;
    if (wrongType_ == WrongType::fails && !problem) {
      problem =
          fmt::format("{} must be a list of strings or null, not a list holding {}", Quoted{keyText_}, describe(kind));
    }
  }

  // A value at the top that is neither an object nor null fails the record
  // whatever wrong types do.
  void wrongTop(ValueKind kind) {
    if (!problem) problem = fmt::format("{} must be a JSON object or null, not {}", recordName_, describe(kind));
  }

  const std::span<const FieldSlot> slots_;
  const WrongType wrongType_;
  const std::string_view recordName_;
  std::size_t depth_ = 0;             // containers open around the next event
  const FieldSlot* field_ = nullptr;  // the field the next value at depth 1 fills
  std::string keyText_;               // that field's key as the text spells it
  const FieldSlot* list_ = nullptr;   // the list of texts being read, at depth 2
  bool listBad_ = false;              // that list holds an element that is not a text or null
  std::vector<std::string> items_;    // its elements so far
};

}  // namespace

std::optional<Failure> fillRecord(std::string_view text, std::span<const FieldSlot> slots, WrongType wrongType,
                                  std::string_view recordName) {
  RecordHandler handler(slots, wrongType, recordName);
  const std::string prepared = parserInput(text);
  // The parser reads a first byte 0xEF as the start of a byte order mark and
  // skips a whole one, which is not JSON; either way its message would talk
  // about the mark. No value begins with 0xEF, so say what is there instead.
  if (!prepared.empty() && static_cast<unsigned char>(prepared[0]) == 0xEF) {
    char32_t cp;
    std::size_t n = decodeUtf8(text, cp);
    return Failure{fmt::format("invalid character {} at the start", Quoted{text.substr(0, n == 0 ? 1 : n)})};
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
  if (handler.syntaxError) return Failure{std::move(*handler.syntaxError)};
  if (handler.problem) return Failure{std::move(*handler.problem)};
  return std::nullopt;
}

}  // namespace scribelet::records
