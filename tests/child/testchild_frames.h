// The frames the test child publishes, so that a test can check every byte it receives.
//
// Frame k of `size` bytes: byte j is (k * 131 + j) & 0xff, except that the first four bytes (when
// the frame has them) hold k as a little-endian number, so a frame names itself even when the
// header's frameArg1 already belongs to a later one. frameArg1 = k, frameArg2 = size,
// progress = k.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cmdp::testchild {

inline void FillFrame(uint32_t k, uint8_t* frame, size_t size) {
  for (size_t j = 0; j < size; ++j) frame[j] = static_cast<uint8_t>(k * 131u + j);
  for (size_t j = 0; j < 4 && j < size; ++j) frame[j] = static_cast<uint8_t>(k >> (8 * j));
}

// The k a frame names (0 for a frame under four bytes).
inline uint32_t FrameIndex(const uint8_t* frame, size_t size) {
  if (size < 4) return 0;
  return frame[0] | (frame[1] << 8) | (frame[2] << 16) | (static_cast<uint32_t>(frame[3]) << 24);
}

// True when every byte is what frame k holds.
inline bool FrameIs(uint32_t k, const uint8_t* frame, size_t size) {
  for (size_t j = 0; j < size; ++j) {
    uint8_t want = j < 4 ? static_cast<uint8_t>(k >> (8 * j)) : static_cast<uint8_t>(k * 131u + j);
    if (frame[j] != want) return false;
  }
  return true;
}

}  // namespace cmdp::testchild
