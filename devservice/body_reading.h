// Request bodies read as httplib hands them over, so that it never holds one
// whole: an upload's parts go straight into the form, and what is not kept
// is counted and dropped. Every body is read to its end, also one that is
// over its limit or refused: a byte left unread would be taken for the start
// of the connection's next request.
#pragma once

#include <cstddef>
#include <string>

#include "base/expected.h"
#include "service.h"

namespace httplib {
class ContentReader;
}  // namespace httplib

namespace scribelet::devservice {

enum class BodyFailure {
  tooLarge,    // more than the limit; read and dropped
  unreadable,  // a multipart form or chunked body that does not parse
};

// The first "file", "dictation_options" and "cleanup" parts of a
// multipart/form-data body; other parts are dropped, and a body of another
// type gives a form without parts. The file part is received into a string
// as large as the request says the body is, so that it grows without copies.
Expected<ReceivedForm, BodyFailure> receiveForm(const httplib::Request& req, const httplib::ContentReader& reader,
                                                std::size_t maxBytes);

// A body as text; a multipart one is read and dropped, and gives "".
Expected<std::string, BodyFailure> receiveText(const httplib::Request& req, const httplib::ContentReader& reader,
                                               std::size_t maxBytes);

// Reads the body to its end and drops it.
void discardBody(const httplib::Request& req, const httplib::ContentReader& reader);

}  // namespace scribelet::devservice
