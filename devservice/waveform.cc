/*
 * Turns the sample bytes of a parsed recording into a low and high per column, a peak and a count
 * of full-scale samples. readerFor picks one decoding function from the encoding and sample size,
 * and summarizeWaveform calls it for every channel of every frame. The WavInfo must describe the
 * same bytes, because the offsets and sizes come from it.
 */
#include "waveform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace scribelet::devservice {
namespace {

// Compared with WavInfo's encoding, not its formatTag, so an extensible file reads like a plain
// one.
constexpr int kEncodingPcm = 1;
constexpr int kEncodingFloat = 3;

// One sample, scaled to -1..1: a signed integer of n bits runs from -1 to
// (2^(n-1) - 1) / 2^(n-1).
using SampleReader = double (*)(const unsigned char* at);

// Flips the sign bit, then subtracts its weight: 0xFFFF at 16 bits becomes 0x7FFF, and 32767 -
// 32768 is -1. v must have no bits above the given width, and the width must stay below 32 or the
// subtraction can overflow.
std::int32_t signExtend(std::uint32_t v, int bits) {
  const std::uint32_t sign = 1u << (bits - 1);
  return static_cast<std::int32_t>((v ^ sign)) - static_cast<std::int32_t>(sign);
}

double readU8(const unsigned char* p) { return (p[0] - 128) / 128.0; }
double readS16(const unsigned char* p) { return signExtend(p[0] | p[1] << 8, 16) / 32768.0; }
double readS24(const unsigned char* p) { return signExtend(p[0] | p[1] << 8 | p[2] << 16, 24) / 8388608.0; }
double readS32(const unsigned char* p) {
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 does not fit a signed
  // int.
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v) / 2147483648.0;
}
double readF32(const unsigned char* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}
double readF64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Runs from the last byte to the first, so p[0] ends up lowest whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

std::optional<SampleReader> readerFor(int encoding, int bits) {
  if (encoding == kEncodingPcm) {
    switch (bits) {
      case 8: return readU8;
      case 16: return readS16;
      case 24: return readS24;
      case 32: return readS32;
    }
  } else if (encoding == kEncodingFloat) {
    if (bits == 32) return readF32;
    if (bits == 64) return readF64;
  }
  return std::nullopt;
}

// Full scale of an integer sample: its most negative value, or the most
// positive one; a float sample at or past magnitude 1.
bool atFullScale(double v, int encoding, int bits) {
  if (encoding == kEncodingFloat) return std::fabs(v) >= 1.0;
  // For 16 bits this is 32767/32768, so 32767 counts and 32766 does not.
  const double top = 1.0 - 1.0 / std::ldexp(1.0, bits - 1);
  return v <= -1.0 || v >= top;
}

}  // namespace

WaveformSummary summarizeWaveform(std::string_view wav, const WavInfo& info, int columns) {
  WaveformSummary out;
  const auto reader = readerFor(info.encoding, info.bitsPerSample);
  // The offset check must precede the unsigned subtraction below, which would otherwise wrap. A
  // positive channel count keeps frameBytes from being zero.
  if (!reader || info.channels <= 0 || columns <= 0 || info.dataOffset > wav.size()) return out;
  out.readable = true;

  const std::size_t sampleBytes = static_cast<std::size_t>(info.bitsPerSample / 8);
  const std::size_t frameBytes = sampleBytes * static_cast<std::size_t>(info.channels);
  const std::size_t available = std::min<std::uint64_t>(info.dataBytes, wav.size() - info.dataOffset);
  // Integer division drops an incomplete last frame.
  const std::size_t frames = available / frameBytes;
  if (frames == 0) return out;
  // Never more columns than frames, so each column gets at least one frame.
  const std::size_t count = std::min<std::size_t>(frames, static_cast<std::size_t>(columns));
  out.columns.resize(count);

  const auto* data = reinterpret_cast<const unsigned char*>(wav.data() + info.dataOffset);
  const std::size_t samplesPerFrame = static_cast<std::size_t>(info.channels);
  double peak = 0;
  for (std::size_t c = 0; c < count; ++c) {
    // Frames [begin, end) fall into column c.
    const std::size_t begin = c * frames / count;
    // Ten frames in four columns split at 0, 2, 5, 7 and 10: no gap and no overlap.
    const std::size_t end = (c + 1) * frames / count;
    double low = 1, high = -1;
    for (std::size_t f = begin; f < end; ++f) {
      for (std::size_t ch = 0; ch < samplesPerFrame; ++ch) {
        double v = (*reader)(data + f * frameBytes + ch * sampleBytes);
        // Comparisons with NaN are false, so a column of nothing but NaN would keep its starting
        // low of 1 and high of -1.
        if (std::isnan(v)) v = 0;
        if (atFullScale(v, info.encoding, info.bitsPerSample)) ++out.clippedSamples;
        v = std::clamp(v, -1.0, 1.0);
        low = std::min(low, v);
        high = std::max(high, v);
        peak = std::max(peak, std::fabs(v));
      }
    }
    out.columns[c] = {static_cast<float>(low), static_cast<float>(high)};
  }
  out.peak = static_cast<float>(peak);
  return out;
}

}  // namespace scribelet::devservice
