// The ring's rule: whatever words either side finds in a header, none of them may take a copy
// outside the section, let the writer overwrite a frame the reader has yet to take, or keep the
// reader taking frames that are not there.
#include "channel/ktRing.h"

#include "channel/ktChannel.h"

namespace cmdp {

bool RingFits(const RingWords& words, uint64_t sectionSize) {
  if (words.frameSize == 0 || words.slotCount == 0 || words.readIndex < 0 ||
      static_cast<uint32_t>(words.readIndex) >= words.slotCount) {
    return false;
  }
  // 64-bit arithmetic: slotCount and frameSize are each below 2^32, their product is not.
  return sectionSize >= channel::kPictureHeaderSize &&
         channel::PictureBlockSize(words.frameSize, words.slotCount) <= sectionSize;
}

RingVerdict NextRingSlot(const RingWords& words, uint64_t sectionSize, RingSlot* slot) {
  if (words.pendingCount <= 0) return RingVerdict::kEmpty;
  if (words.frameSize == 0) return RingVerdict::kNoFrameSize;
  if (!RingFits(words, sectionSize)) return RingVerdict::kDoesNotFit;
  const uint32_t index = static_cast<uint32_t>(words.readIndex);
  slot->offset = channel::SlotOffset(index, words.frameSize);
  slot->size = words.frameSize;
  slot->nextReadIndex = static_cast<int32_t>((index + 1) % words.slotCount);
  slot->nextPendingCount = words.pendingCount - 1;
  return RingVerdict::kFrame;
}

bool StillOldest(const RingWords& now, int32_t pickedReadIndex, int32_t* nextPendingCount) {
  if (now.readIndex != pickedReadIndex || now.pendingCount < 1 || now.slotCount == 0 ||
      static_cast<uint32_t>(now.pendingCount) > now.slotCount) {
    return false;
  }
  *nextPendingCount = now.pendingCount - 1;
  return true;
}

WriteVerdict NextWriteSlot(const RingWords& words, uint64_t sectionSize, WriteSlot* slot) {
  // A ring of more slots than pendingCount can count could never be seen full.
  if (!RingFits(words, sectionSize) || words.slotCount > static_cast<uint32_t>(INT32_MAX) ||
      words.pendingCount < 0 || static_cast<uint32_t>(words.pendingCount) > words.slotCount) {
    return WriteVerdict::kInconsistent;
  }
  const uint32_t pending = static_cast<uint32_t>(words.pendingCount);
  if (pending == words.slotCount) return WriteVerdict::kFull;
  // readIndex and pendingCount are each below slotCount, itself at most INT32_MAX, here: the
  // sums stay below 2^32 unsigned, past where a signed sum would wrap.
  const uint32_t at = static_cast<uint32_t>(words.readIndex) + pending;
  slot->index = at % words.slotCount;
  slot->offset = channel::SlotOffset(slot->index, words.frameSize);
  slot->size = words.frameSize;
  slot->nextPendingCount = words.pendingCount + 1;
  slot->followingIndex =
      pending + 1 < words.slotCount ? static_cast<int32_t>((at + 1) % words.slotCount) : -1;
  return WriteVerdict::kSlot;
}

}  // namespace cmdp
