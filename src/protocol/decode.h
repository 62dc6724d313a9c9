// Decoding JSON into the program's records by its key rules: keys matched
// exactly first, then under simple case folding; unknown keys ignored; the
// last occurrence of a key wins, in document order; invalid UTF-8 inside
// strings becomes U+FFFD.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "protocol/messages.h"

namespace scribelet {

// One request line. The line must hold exactly one JSON value: an object or
// null. A value of the wrong type fails the whole line, and the failure
// says why.
Expected<InMsg> decodeRequest(std::string_view line);

// A reply body. It must hold exactly one JSON value, an object or null, else
// the decoding fails; a key whose value has the wrong type is skipped while
// the others decode.
Expected<DictateResponse> decodeDictateResponse(std::string_view body);

}  // namespace scribelet
