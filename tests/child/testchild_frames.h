// The frames the test child publishes, so that a test can check every byte it receives.
//
// Frame k of `size` bytes: byte j is (k * 131 + j) & 0xff. frameArg1 = k, frameArg2 = size,
// progress = k (or CMDP_TC_PROGRESS). 131 is odd, so byte 0 alone tells k modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cmdp::testchild {

inline uint8_t FrameByte(uint32_t k, size_t j) { return static_cast<uint8_t>(k * 131u + j); }

inline void FillFrame(uint32_t k, uint8_t* frame, size_t size) {
  for (size_t j = 0; j < size; ++j) frame[j] = FrameByte(k, j);
}

// True when every byte is what frame k holds.
inline bool FrameIs(uint32_t k, const uint8_t* frame, size_t size) {
  for (size_t j = 0; j < size; ++j) {
    if (frame[j] != FrameByte(k, j)) return false;
  }
  return true;
}

}  // namespace cmdp::testchild
