// ktFrameConvention: what a frame and its three numbers mean between the sample child
// (cmdp_samplechild) and the hosts written for it, the cmdprocess tool among them.
//
// The library gives the numbers no meaning. It hands frameArg1, frameArg2 and progress from the
// child's picture header to the frame callback as they are. A child and its host agree on them.
// A child that follows this convention can be played by the tool.
//
//   frame      width x height pixels, KT_RGBA_BYTES_PER_PIXEL bytes each, in the order red,
//              green, blue, alpha; rows from the top; no padding between rows
//   frameArg1  the width, in pixels
//   frameArg2  the height, in pixels
//   progress   for a source with an end: how far through it the frame is, in per mille, from 0
//              to KT_PROGRESS_FULL (reached with the last frame);
//              for an endless source: the frame's number, counted from 0
//
// A child may follow the picture with a trailer that numbers the frame. Then a host knows which
// frame of the source it has, even when frames were left out (a frame the decoder could not
// give). The trailer is KT_FRAME_TRAILER_BYTES more bytes:
//   1. the tag KT_FRAME_TRAILER_TAG;
//   2. the frame's number in the source (display order, from 0).
// Each is 32 bits, least significant byte first.
// - The sample child sends none: it never leaves a frame out, so a host counts.
// - The decoding child sends one.
// - A host reads it with ktFrameNumber, which looks only inside the bytes delivered.
//
// Plain C++11 with <stdint.h> alone, so that any host can include it.
#ifndef KTFRAMECONVENTION_H_
#define KTFRAMECONVENTION_H_

#include <stdint.h>

enum ktFrameConvention : int32_t {
  KT_RGBA_BYTES_PER_PIXEL = 4,
  KT_PROGRESS_FULL = 1000,
  KT_FRAME_TRAILER_BYTES = 8,
  KT_FRAME_TRAILER_TAG = 0x4e52466b,  // "kFRN" in the trailer's byte order
};

// The bytes of a frame of that width and height. 0 when either is not above 0.
inline uint64_t ktRgbaFrameBytes(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * KT_RGBA_BYTES_PER_PIXEL;
}

// Writes the trailer of frame `number` into `out` (KT_FRAME_TRAILER_BYTES bytes).
inline void ktWriteFrameTrailer(uint32_t number, uint8_t* out) {
  const uint32_t words[2] = {static_cast<uint32_t>(KT_FRAME_TRAILER_TAG), number};
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
}

// The number a frame's trailer gives, when the `delivered` bytes of the frame hold the picture of
// that width and height and a trailer after it. False otherwise.
inline bool ktFrameNumber(const void* frame, uint64_t delivered, int64_t width, int64_t height,
                          uint32_t* number) {
  const uint64_t picture = ktRgbaFrameBytes(width, height);
  if (frame == 0 || picture == 0 || delivered < picture + KT_FRAME_TRAILER_BYTES) return false;
  const uint8_t* t = static_cast<const uint8_t*>(frame) + picture;
  uint32_t words[2];
  for (int w = 0; w < 2; ++w) {
    words[w] = 0;
    for (int b = 0; b < 4; ++b) words[w] |= static_cast<uint32_t>(t[w * 4 + b]) << (8 * b);
  }
  if (words[0] != static_cast<uint32_t>(KT_FRAME_TRAILER_TAG)) return false;
  *number = words[1];
  return true;
}

#endif  // KTFRAMECONVENTION_H_
