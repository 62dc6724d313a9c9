// The service's reply to an upload, and its decoding by the records' key
// rules (see records/record_decoder.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace scribelet {

// The service's reply to an upload. Every key is optional.
struct DictateResponse {
  std::string raw_text;              // "raw_text"
  std::string cleaned_text;          // "cleaned_text"
  std::string type;                  // "type"
  std::vector<std::string> applied;  // "applied"
  std::string error;                 // "error"
  std::string stage;                 // "stage"
};

// A reply body. It must hold exactly one JSON value, an object or null, else
// the decoding fails; a key whose value has the wrong type is skipped while
// the others decode.
Expected<DictateResponse> decodeDictateResponse(std::string_view body);

}  // namespace scribelet
