#include "wav_info.h"

#include <fmt/format.h>

#include <string>

namespace scribelet::devservice {
namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// A chunk id as text for messages; ids are four ASCII characters by rule,
// but the bytes come from the client.
std::string printableId(std::string_view id) {
  std::string out;
  for (char c : id) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

struct Chunk {
  std::string_view id;
  std::string_view body;
};

// Walks the chunks of one RIFF list (the top level, or the inside of a LIST).
// Calls visit for each; stops at the first chunk that does not fit.
template <typename Visit>
std::string walkChunks(std::string_view area, Visit visit) {
  std::size_t pos = 0;
  while (pos < area.size()) {
    if (area.size() - pos < 8) return fmt::format("truncated chunk header at offset {}", pos);
    const std::string_view id = area.substr(pos, 4);
    const std::uint32_t size = le32(area, pos + 4);
    pos += 8;
    if (size > area.size() - pos) {
      return fmt::format("chunk \"{}\" is truncated: it declares {} bytes, {} are left", printableId(id), size,
                         area.size() - pos);
    }
    if (std::string err = visit(Chunk{id, area.substr(pos, size)}); !err.empty()) return err;
    pos += size;
    // Odd-sized chunks are followed by one pad byte; writers often leave it
    // out after the last chunk, so a missing one there is not an error.
    if (size % 2 == 1 && pos < area.size()) ++pos;
  }
  return "";
}

std::string dropTrailingNuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Expected<WavInfo> parseWav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Failure{"not a RIFF/WAVE file"};
  }
  const std::uint64_t riffEnd = 8 + std::uint64_t{le32(bytes, 4)};
  if (riffEnd > bytes.size()) {
    return Failure{fmt::format("truncated: the RIFF header declares {} bytes, the file has {}", riffEnd, bytes.size())};
  }
  if (riffEnd < 12) return Failure{"the RIFF header declares a size too small for WAVE"};

  WavInfo info;
  bool haveFmt = false;
  bool haveData = false;
  std::uint32_t byteRate = 0;
  // Bytes after the RIFF's declared end are not part of the file.
  const std::string_view area = bytes.substr(12, static_cast<std::size_t>(riffEnd - 12));
  std::string err = walkChunks(area, [&](const Chunk& c) -> std::string {
    if (c.id == "fmt ") {
      if (c.body.size() < 16) return fmt::format("fmt chunk too short: {} bytes", c.body.size());
      info.formatTag = le16(c.body, 0);
      info.channels = le16(c.body, 2);
      info.sampleRate = static_cast<int>(le32(c.body, 4) & 0x7fffffff);
      byteRate = le32(c.body, 8);
      info.bitsPerSample = le16(c.body, 14);
      info.encoding = info.formatTag;
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes
      // of its sub-format GUID.
      if (info.formatTag == 0xFFFE && c.body.size() >= 26) info.encoding = le16(c.body, 24);
      haveFmt = true;
    } else if (c.id == "data") {
      info.dataBytes = c.body.size();
      info.dataOffset = static_cast<std::uint64_t>(c.body.data() - bytes.data());
      haveData = true;
    } else if (c.id == "LIST" && c.body.size() >= 4 && c.body.substr(0, 4) == "INFO") {
      return walkChunks(c.body.substr(4), [&](const Chunk& item) -> std::string {
        if (item.id == "ICMT") info.comment = dropTrailingNuls(item.body);
        return "";
      });
    }
    return "";
  });
  if (!err.empty()) return Failure{std::move(err)};
  if (!haveFmt) return Failure{"no fmt chunk"};
  if (!haveData) return Failure{"no data chunk"};
  if (info.channels == 0 || info.sampleRate == 0) return Failure{"fmt chunk names no channels or no sample rate"};
  // The header's byte rate also holds for compressed formats; fall back to
  // the PCM rate when a writer left it zero.
  double rate = byteRate;
  if (rate == 0) rate = double(info.sampleRate) * info.channels * info.bitsPerSample / 8.0;
  info.seconds = rate > 0 ? double(info.dataBytes) / rate : 0;
  return info;
}

}  // namespace scribelet::devservice
