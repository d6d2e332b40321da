// ktRing: the ring's rule, for both halves of the channel. The reader (the host) takes the frame
// in slot readIndex, moves readIndex on by one modulo slotCount and lowers pendingCount; the
// writer (the child) puts each new frame into slot (readIndex + pendingCount) modulo slotCount
// and raises pendingCount, never above slotCount. Each half checks the words the other side
// wrote against the section it holds before it uses one of them as an index: the same check,
// here and nowhere else. Pure: no view, no lock, no platform.
#pragma once

#include <cstdint>

namespace cmdp {

// The ring words of a picture header, each read once from the shared block. A half passes the
// geometry it trusts: the host the header's, the child its own.
struct RingWords {
  uint32_t frameSize;
  uint32_t slotCount;
  int32_t readIndex;
  int32_t pendingCount;
};

// Whether the ring lies inside a section of `sectionSize` bytes (header included) with its read
// index inside the ring: frameSize and slotCount above 0, 0 <= readIndex < slotCount, and the
// header and every slot within the section (counted in 64 bits).
bool RingFits(const RingWords& words, uint64_t sectionSize);

enum class RingVerdict {
  kEmpty,        // nothing pending (pendingCount <= 0)
  kNoFrameSize,  // frames pending with frameSize 0: nothing to copy, nothing consumed
  kDoesNotFit,   // the ring does not fit the section (RingFits)
  kFrame,        // `slot` says what to copy and what to write back
};

// Where the next frame is and the ring words after it has been taken.
struct RingSlot {
  uint64_t offset;  // from the start of the section; offset + size <= sectionSize
  uint32_t size;
  int32_t nextReadIndex;
  int32_t nextPendingCount;
};

// The reader's step: what one delivery may do with a ring described by `words` in a section of
// `sectionSize` bytes. `slot` is written only for kFrame. Every verdict but kFrame means: copy
// nothing and leave the ring as the child left it. More pending than slots is the child's doing
// and is taken as it stands: pendingCount falls by one per kFrame, so a caller that loops on
// kFrame ends.
RingVerdict NextRingSlot(const RingWords& words, uint64_t sectionSize, RingSlot* slot);

// The reader's last step for a frame it picked with NextRingSlot and copied with the mutex let
// go (the writer, keeping to the rule, wrote only the slots after the pending ones meanwhile):
// true when the ring as it stands now, `now`, still shows that frame as the oldest pending one
// (readIndex still `pickedReadIndex`, 1 <= pendingCount <= slotCount), with `*nextPendingCount`
// the count once it is taken. False, with nothing to write back, when the writer broke the rule.
bool StillOldest(const RingWords& now, int32_t pickedReadIndex, int32_t* nextPendingCount);

enum class WriteVerdict {
  kFull,          // every slot is pending: nothing may be written
  kInconsistent,  // the ring does not fit the section (RingFits), has more slots than an
                  // int32_t counts, or pendingCount is below 0 or above slotCount: the words
                  // are not the reader's, and nothing is written
  kSlot,          // `slot` says where the frame goes and the pending count after it
};

// Where the writer's next frame goes.
struct WriteSlot {
  uint32_t index;   // (readIndex + pendingCount) modulo slotCount
  uint64_t offset;  // from the start of the section; offset + size <= sectionSize
  uint32_t size;
  int32_t nextPendingCount;
  // The slot after it, which stays free until the writer counts its next frame (the reader only
  // moves readIndex on as it lowers the count); -1 when this frame fills the ring.
  int32_t followingIndex;
};

// The writer's step, over the same words and the same check as the reader's. `slot` is written
// only for kSlot.
WriteVerdict NextWriteSlot(const RingWords& words, uint64_t sectionSize, WriteSlot* slot);

}  // namespace cmdp
