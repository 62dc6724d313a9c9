// Builders for WAV bytes in tests: chunks put together by hand, so that a
// test can break exactly one thing.
#pragma once

#include <cstdint>
#include <string>

namespace scribelet::testsupport {

inline std::string le32(std::uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}

inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8 & 0xff)}; }

// One chunk with its header and, for an odd size, its pad byte.
inline std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string out = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (pad && body.size() % 2 == 1) out += '\0';
  return out;
}

inline std::string fmtChunk(int channels, int rate, int bits, int formatTag = 1) {
  const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels * bits / 8);
  return chunk("fmt ", le16(static_cast<std::uint16_t>(formatTag)) + le16(static_cast<std::uint16_t>(channels)) +
                           le32(static_cast<std::uint32_t>(rate)) +
                           le32(static_cast<std::uint32_t>(rate) * blockAlign) +
                           le16(static_cast<std::uint16_t>(blockAlign)) + le16(static_cast<std::uint16_t>(bits)));
}

inline std::string dataChunk(std::size_t bytes) { return chunk("data", std::string(bytes, '\0')); }

inline std::string commentChunk(const std::string& text) { return chunk("LIST", "INFO" + chunk("ICMT", text)); }

// The RIFF header around the given chunks, its size field matching them.
inline std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A plain recording: mono 16-bit PCM at rate, seconds long, with an optional
// comment.
inline std::string wav(int rate, double seconds, const std::string& comment = "") {
  std::string chunks = fmtChunk(1, rate, 16) + dataChunk(static_cast<std::size_t>(rate * seconds) * 2);
  if (!comment.empty()) chunks += commentChunk(comment + '\0');
  return riff(chunks);
}

}  // namespace scribelet::testsupport
