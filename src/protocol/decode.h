// Decoding the host's request lines by the records' key rules (see
// records/record_decoder.h).
#pragma once

#include <string_view>

#include "base/expected.h"
#include "protocol/messages.h"

namespace scribelet {

// One request line. The line must hold exactly one JSON value: an object or
// null. A value of the wrong type fails the whole line, and the failure
// says why.
Expected<InMsg> decodeRequest(std::string_view line);

}  // namespace scribelet
