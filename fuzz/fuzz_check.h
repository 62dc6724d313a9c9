// Checks shared by the fuzz targets. A broken invariant aborts, which the
// fuzzer reports as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

namespace scribelet::fuzzing {

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// One outbound line: a single JSON object followed by exactly one line feed,
// and no other line feed. Returns the object, keys in the line's order.
inline nlohmann::ordered_json parseLine(std::string_view line) {
  require(!line.empty() && line.back() == '\n', "line does not end in a line feed", line);
  require(line.find('\n') == line.size() - 1, "line holds more than one line feed", line);
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  require(!value.is_discarded(), "line is not JSON", line);
  require(value.is_object(), "line is not a JSON object", line);
  return value;
}

}  // namespace scribelet::fuzzing
