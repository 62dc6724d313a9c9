// What the stand-in service needs to know about an uploaded recording: its
// format, its length and the comment text that a LIST/INFO chunk may carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace scribelet::devservice {

struct WavInfo {
  int formatTag = 0;  // 1 for PCM
  int encoding = 0;   // formatTag, or for WAVE_FORMAT_EXTENSIBLE the tag its sub-format names
  int channels = 0;
  int sampleRate = 0;  // frames per second
  int bitsPerSample = 0;
  std::uint64_t dataBytes = 0;   // size of the data chunk
  std::uint64_t dataOffset = 0;  // where the data chunk's samples start in the file
  double seconds = 0;            // dataBytes over the byte rate
  std::string comment;           // the ICMT text without its trailing NULs; "" when absent
};

// Reads a RIFF/WAVE file chunk by chunk. It needs a "fmt " and a "data"
// chunk; a header that is not RIFF/WAVE, or a chunk that runs past the end of
// the bytes, makes it fail, with why as the failure's message. Unknown chunks
// are skipped.
Expected<WavInfo> parseWav(std::string_view bytes);

}  // namespace scribelet::devservice
