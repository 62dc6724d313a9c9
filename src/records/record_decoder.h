// Decoding JSON into the program's records by their key rules: keys matched
// exactly first, then under simple case folding; unknown keys ignored; the
// last occurrence of a key wins, in document order, whichever spelling it
// has; invalid UTF-8 inside strings becomes U+FFFD. A record is described by
// a table of its fields; the decoders of the wire records include this in
// their source files only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace scribelet::records {

// Where the decoder writes one field of the record being filled: a text, a
// flag or a list of texts.
using FieldTarget = std::variant<std::string*, std::optional<bool>*, std::vector<std::string>*>;

// One key of a wire record: its JSON key and the member it fills.
template <typename Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::optional<bool> Record::*, std::vector<std::string> Record::*> member;

  FieldTarget in(Record& record) const {
    // A switch rather than std::visit: it inlines, and this runs for every
    // field of every line.
    switch (member.index()) {
      case 0: return &(record.*(*std::get_if<0>(&member)));
      case 1: return &(record.*(*std::get_if<1>(&member)));
      default: return &(record.*(*std::get_if<2>(&member)));
    }
  }
};

// One field of the record being filled: its key and where its value goes.
struct FieldSlot {
  std::string_view key;
  FieldTarget target;
};

// What a value of the wrong type does: a request fails as a whole, a reply
// skips that key and decodes the others.
enum class WrongType { fails, skipped };

// Fills the slots from text, or says why text is not such a record; the
// engine behind decodeRecord.
std::optional<Failure> fillRecord(std::string_view text, std::span<const FieldSlot> slots, WrongType wrongType,
                                  std::string_view recordName);

// One record from text, which must hold exactly one JSON value: an object,
// whose keys fill the fields by the table, or null, which leaves them empty.
// Null for a text leaves it as it was, like a missing key; it unsets a flag
// and empties a list. The failure says what is wrong: the JSON itself if it
// is not valid, else the first value that fails the record: a value at the
// top that is neither an object nor null ("<recordName> must be a JSON object
// or null, not an array") or, where wrong types fail, one of a wrong type.
template <typename Record, std::size_t N>
Expected<Record> decodeRecord(std::string_view text, const Field<Record> (&fields)[N], WrongType wrongType,
                              std::string_view recordName) {
  Record record{};
  std::array<FieldSlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) slots[i] = FieldSlot{fields[i].key, fields[i].in(record)};
  if (std::optional<Failure> failure = fillRecord(text, slots, wrongType, recordName)) return std::move(*failure);
  return record;
}

}  // namespace scribelet::records
