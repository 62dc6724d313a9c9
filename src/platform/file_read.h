// Reading a recording whole by its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace scribelet {

// Recordings larger than this are refused as a read failure rather than
// exhausting memory (1 GiB is over nine hours of 16 kHz 16-bit stereo).
constexpr std::uint64_t kMaxRecordingBytes = std::uint64_t{1} << 30;

// The bytes of the regular file at path. A failure's message names the
// operation, the path and the reason: "open x.wav: No such file or directory".
// Anything but a regular file (a directory, a FIFO, a device) is refused
// without blocking. A file that memory cannot hold is such a failure too
// ("read x.wav: not enough memory to hold the file (N bytes)"), not an
// exception.
Expected<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes = kMaxRecordingBytes);

}  // namespace scribelet
