// The sample child's video sources: YUV4MPEG2 (.y4m) files and a built-in moving pattern, both
// delivered as RGBA frames (bytes R, G, B, A; A always 255).
//
// Colour conversion: BT.601 limited range ("studio swing": Y 16-235, Cb/Cr 16-240), the range
// raw video in .y4m files normally has, with 8-bit fixed-point coefficients:
//   R = (298 (Y-16)                + 409 (Cr-128) + 128) >> 8
//   G = (298 (Y-16) - 100 (Cb-128) - 208 (Cr-128) + 128) >> 8
//   B = (298 (Y-16) + 516 (Cb-128)                + 128) >> 8, each clamped to 0..255.
// Subsampled chroma is taken from the nearest sample (no interpolation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ktFrameConvention.h"

namespace sample {

enum class Chroma { k420, k422, k444, kMono };

struct Y4mHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 0;  // 0: not stated
  uint32_t fpsDen = 1;
  Chroma chroma = Chroma::k420;  // C420jpeg when no C tag is given
};

// Parses the stream header line, without its '\n' ("YUV4MPEG2 W.. H.. F..:.. C..."). False with
// a reason for a bad magic, a missing or impossible size, a bad rate, or an unsupported colour
// space (only 8-bit 4:2:0, 4:2:2, 4:4:4 and mono are read).
bool ParseY4mHeader(const std::string& line, Y4mHeader* out, std::string* error);
// Bytes of one frame's planes (Y, then Cb and Cr).
uint64_t Y4mFrameBytes(const Y4mHeader& h);

void YuvToRgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* rgb);
// Converts one frame of planes laid out as Y4mFrameBytes says into width*height*4 bytes.
void PlanesToRgba(const Y4mHeader& h, const uint8_t* planes, uint8_t* rgba);

// The pattern as a source: "" gives the default size, "pattern:WIDTHxHEIGHT" a size of its own.
// IsPatternSource says whether `path` names the pattern rather than a file; ParsePatternSource
// reads its size, false with `error` set for anything else.
bool IsPatternSource(const std::string& path);
bool ParsePatternSource(const std::string& path, uint32_t* width, uint32_t* height,
                        std::string* error);
// Frame n of the pattern: eight colour bars that move left by kPatternStep pixels a frame, so
// pixel (x, y) of frame n is pixel (x + kPatternStep * n mod width, y) of frame 0.
constexpr uint32_t kPatternStep = 4;
void PatternFrame(uint32_t width, uint32_t height, uint32_t n, uint8_t* rgba);

// A source of frames. A file's frames are found by reading the header line of each in turn, which
// for a long file of small frames takes longer than a command may: opening checks the stream
// header and the first frame and indexes what a moment allows; the rest is indexed by Index, a
// slice at a time, between the child's looks for a command.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual uint32_t Width() const = 0;
  virtual uint32_t Height() const = 0;
  uint32_t FrameBytes() const { return Width() * Height() * KT_RGBA_BYTES_PER_PIXEL; }
  // Frames per second the source states, 0 when it states none.
  virtual double Fps() const = 0;
  // Number of frames; 0 for an endless source. Until Indexed(), the frames found so far (at
  // least 1).
  virtual uint32_t FrameCount() const = 0;
  // True once FrameCount() is final.
  virtual bool Indexed() const { return true; }
  // Indexes more of the source for about `budgetMs`; true once the index is complete.
  virtual bool Index(uint32_t /*budgetMs*/) { return true; }
  // The frame's progress as ktFrameConvention.h defines it: where frame `n` (one that exists)
  // ends in the source, per mille; for an endless source, n. While a file is still being
  // indexed, per mille of its bytes.
  virtual int32_t Progress(uint32_t n) const;
  // Writes frame `n` as RGBA into `rgba` (FrameBytes() bytes), indexing as far as `n` first when
  // the index has not got there (without a time bound). False with a reason.
  virtual bool ReadFrame(uint32_t n, uint8_t* rgba, std::string* error) = 0;
  // Something wrong but not fatal found while indexing (a truncated last frame, a broken frame
  // header after the first frame, which ends the source there), or "".
  virtual std::string Warning() const { return ""; }
};

// OpenSource indexes a file for about this long at most; the rest is left to Index.
constexpr uint32_t kOpenIndexMs = 100;
// Index looks at the clock once every this many frames, so that a file of fewer frames is always
// indexed whole by OpenSource.
constexpr uint32_t kIndexStepFrames = 64;
// A file's frames beyond this many are left out (with a warning): their index would not fit
// the memory of a 32-bit child. At 25 frames a second that is more than a week.
constexpr uint32_t kMaxFileFrames = 1u << 24;

// Opens a .y4m file or, for "" and "pattern:WxH", the pattern with `patternFrames` frames (0:
// endless). Null with a reason when the path cannot be used.
std::unique_ptr<VideoSource> OpenSource(const std::string& path, uint32_t patternFrames,
                                        std::string* error);

}  // namespace sample
