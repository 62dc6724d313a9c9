// The exact text of one outbound line: a compact JSON object with the keys in
// record order, HTML-safe escaping, and one line feed at the end.
#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace scribelet {

// Appends text as a JSON string: \" \\ \n \r \t; \u00xx for other bytes
// below 0x20; \u003c \u003e \u0026 for < > &; \u2028 and \u2029; \ufffd for
// each byte that is not part of well-formed UTF-8; everything else unchanged.
void appendJsonString(std::string& out, std::string_view text);

// The whole line for msg, ending in exactly one line feed.
std::string encodeLine(const OutMsg& msg);

}  // namespace scribelet
