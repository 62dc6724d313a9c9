// Texts from clients on their way to the service's log on standard error.
#pragma once

#include <string>
#include <string_view>

namespace scribelet::devservice {

// The text with its control characters escaped, as scribelet escapes its own
// log lines: \a \b \f \n \r \t \v, \xHH for the other controls below U+0020
// and U+007F, \u00HH for U+0080 to U+009F. Everything else, bytes that are
// not UTF-8 included, stays as it is. A path such as "/%1b]0;title%07" would
// otherwise drive the terminal that shows the log, and "%0a" would forge a
// line.
std::string escapeControls(std::string_view text);

}  // namespace scribelet::devservice
