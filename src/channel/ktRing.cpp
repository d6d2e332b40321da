// The ring check: a child may write any words into its header; none of them may take a copy
// outside the section or keep the worker taking frames that are not there.
#include "channel/ktRing.h"

#include "channel/ktChannel.h"

namespace cmdp {

RingVerdict NextRingSlot(const RingWords& words, uint64_t sectionSize, RingSlot* slot) {
  if (words.pendingCount <= 0) return RingVerdict::kEmpty;
  if (words.frameSize == 0) return RingVerdict::kNoFrameSize;
  if (words.slotCount == 0 || words.readIndex < 0 ||
      static_cast<uint32_t>(words.readIndex) >= words.slotCount) {
    return RingVerdict::kDoesNotFit;
  }
  // 64-bit arithmetic: slotCount and frameSize are each below 2^32, their product is not.
  if (sectionSize < channel::kPictureHeaderSize ||
      channel::PictureBlockSize(words.frameSize, words.slotCount) > sectionSize) {
    return RingVerdict::kDoesNotFit;
  }
  const uint32_t index = static_cast<uint32_t>(words.readIndex);
  slot->offset = channel::SlotOffset(index, words.frameSize);
  slot->size = words.frameSize;
  slot->nextReadIndex = static_cast<int32_t>((index + 1) % words.slotCount);
  slot->nextPendingCount = words.pendingCount - 1;
  return RingVerdict::kFrame;
}

}  // namespace cmdp
