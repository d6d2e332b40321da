// ktRing: the one check of a picture header that a child wrote against the section the host has
// mapped, and the slot the next frame is copied from. Pure: no view, no lock, no platform.
#pragma once

#include <cstdint>

namespace cmdp {

// The ring words of a picture header, each read once from the child's block.
struct RingWords {
  uint32_t frameSize;
  uint32_t slotCount;
  int32_t readIndex;
  int32_t pendingCount;
};

enum class RingVerdict {
  kEmpty,        // nothing pending (pendingCount <= 0)
  kNoFrameSize,  // frames pending with frameSize 0: nothing to copy, nothing consumed
  kDoesNotFit,   // slotCount 0, readIndex outside the ring, or a ring larger than the section
  kFrame,        // `slot` says what to copy and what to write back
};

// Where the next frame is and the ring words after it has been taken.
struct RingSlot {
  uint64_t offset;  // from the start of the section; offset + size <= sectionSize
  uint32_t size;
  int32_t nextReadIndex;
  int32_t nextPendingCount;
};

// Decides what one delivery may do with a ring described by `words` in a section of
// `sectionSize` bytes (header included). `slot` is written only for kFrame. Every verdict but
// kFrame means: copy nothing and leave the ring as the child left it. pendingCount falls by one
// per kFrame, so a caller that loops on kFrame ends.
RingVerdict NextRingSlot(const RingWords& words, uint64_t sectionSize, RingSlot* slot);

}  // namespace cmdp
