// A picture-sized summary of a recording's samples, for the dev service's
// page: the lowest and highest sample of each column, the peak level and how
// many samples sit at full scale.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "wav_info.h"

namespace scribelet::devservice {

struct WaveColumn {
  float low = 0;   // the lowest sample in the column, -1 to 1
  float high = 0;  // the highest
};

struct WaveformSummary {
  bool readable = false;             // false: an encoding or sample size that is not read here
  std::vector<WaveColumn> columns;   // all channels together, start to end
  float peak = 0;                    // the largest magnitude, 0 to 1
  std::uint64_t clippedSamples = 0;  // samples at full scale or beyond
};

// Reads the samples of wav (the whole file; info as parseWav gave it) into at
// most `columns` columns. Reads integer PCM of 8, 16, 24 and 32 bits and IEEE
// float of 32 and 64 bits; other encodings give readable false. Fewer frames
// than columns give one column per frame.
WaveformSummary summarizeWaveform(std::string_view wav, const WavInfo& info, int columns);

}  // namespace scribelet::devservice
