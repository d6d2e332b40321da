// The decoding child's video unit: one video stream of any file FFmpeg's libraries read, decoded
// frame by frame into RGBA, with frame-exact seeks.
//
// Frames are numbered in display order from 0, by their presentation time: frame n is the frame
// with the n-th smallest time stamp among the stream's packets. The numbers come from an index of
// the stream's packets, built by a second reader of the same file, a slice at a time (Index), so
// that opening a long file costs no more than its header. A seek goes to the last key frame at or
// before the frame's time stamp and decodes from there, dropping the frames before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace avchild {

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Opens the file's best video stream and its decoder, within about `budgetMs` (probing a file
  // is cut short there). `oneThread`: decode on the caller's thread alone, so that a frame is
  // decoded only when it is asked for (by default FFmpeg's threads decode several at once). False
  // with a reason when the file cannot be read, has no video stream, no decoder for it, or no
  // picture size.
  bool Open(const std::string& path, uint32_t budgetMs, bool oneThread, std::string* error);

  uint32_t Width() const;
  uint32_t Height() const;
  double Fps() const;  // the stream's frame rate; 0 when it states none

  // Indexes more of the stream for about `budgetMs`; true once the index is complete.
  bool Index(uint32_t budgetMs);
  bool Indexed() const;
  // Frames found so far; final once Indexed().
  uint32_t FrameCount() const;

  // Makes frame `n` the next one Next delivers. Until the index has got far enough to know
  // frame n's time stamp, Next answers kBusy; a frame past the end makes it answer kEnd.
  void SeekTo(uint32_t n);

  enum class Result {
    kFrame,  // `rgba` holds Width() x Height() RGBA pixels of frame `*index`
    kBusy,   // the budget ran out first (decoding towards a sought frame, or the index is behind)
    kEnd,    // no frame after the last one delivered
  };
  // Decodes the next frame in display order for at most about `budgetMs`. A frame the decoder
  // cannot give is left out: the next frame delivered has a higher number. A frame of another
  // size than the stream's first is scaled to that size.
  Result Next(uint32_t budgetMs, uint8_t* rgba, uint32_t* index);

  // Progress of frame `n` in per mille of the stream (1000 with the last frame); while the index
  // is not complete, of the stream's stated duration.
  int32_t Progress(uint32_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The FFmpeg libraries' own messages go to standard error, at most this many for each file opened;
// a damaged file can otherwise make a line of every packet.
constexpr int kMaxLibraryMessages = 20;
void QuietLibraryLog();

}  // namespace avchild
