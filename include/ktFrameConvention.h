// ktFrameConvention: what a frame and its three numbers mean between the sample child
// (cmdp_samplechild) and the hosts written for it, the cmdprocess tool among them.
//
// The library gives the numbers no meaning: it hands frameArg1, frameArg2 and progress from the
// child's picture header to the frame callback as they are. A child and its host agree on them;
// a child that follows this convention can be played by the tool.
//
//   frame      width x height pixels, KT_RGBA_BYTES_PER_PIXEL bytes each in the order red, green,
//              blue, alpha, rows from the top, no padding between rows
//   frameArg1  the width, in pixels
//   frameArg2  the height, in pixels
//   progress   for a source with an end, how far through it the frame is, in per mille (0 to
//              KT_PROGRESS_FULL, reached with the last frame); for an endless source, the frame's
//              number, counted from 0
//
// Plain C++11 with <stdint.h> alone, so that any host can include it.
#ifndef KTFRAMECONVENTION_H_
#define KTFRAMECONVENTION_H_

#include <stdint.h>

enum ktFrameConvention : int32_t {
  KT_RGBA_BYTES_PER_PIXEL = 4,
  KT_PROGRESS_FULL = 1000,
};

// The bytes of a frame of that width and height; 0 when either is not above 0.
inline uint64_t ktRgbaFrameBytes(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * KT_RGBA_BYTES_PER_PIXEL;
}

#endif  // KTFRAMECONVENTION_H_
