// The multipart/form-data framing of an upload. The recording itself is not
// copied: the form is the text before it, the recording, and the text after it.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace scribelet {

// 60 lower-case hex digits from 30 bytes of the system's cryptographic
// random source; a failure when the source fails.
Expected<std::string> newBoundary();

struct UploadForm {
  std::string contentType;  // "multipart/form-data; boundary=<B>"
  std::string head;         // everything before the recording's bytes
  std::string tail;         // everything after them: the closing delimiter
};

// The form for one upload: a "dictation_options" part when options is not
// empty, a "cleanup" part with "false" when cleanup is false, then the
// "file" part named "recording.wav" whose content goes between head and tail.
UploadForm buildUploadForm(std::string_view boundary, std::string_view options, bool cleanup);

}  // namespace scribelet
