// Feeds the ring check arbitrary picture headers, section sizes and header words that change
// between deliveries (a child writing at any moment), and copies every frame it allows out of a
// section allocated to exactly its size, so that AddressSanitizer sees any read outside it. Before
// each delivery the writer's step is asked about the same words: the slot it gives must lie
// inside the section, past the pending frames.
//
// Input: 4 bytes section size, 48 bytes header (12 little-endian words), then steps of 5 bytes:
// one byte picks a header word, four give its new value; a delivery follows every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/ktChannel.h"
#include "channel/ktRing.h"

namespace {

constexpr uint32_t kMaxSection = 1u << 20;
constexpr size_t kHeaderWords = cmdp::channel::kPictureHeaderSize / 4;
// Deliveries after the last step: enough to drain any ring the section can hold, few enough
// to keep each input fast. A ring that claims more pending frames stays with some left.
constexpr int kDrainLimit = 4096;

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Ring {
  std::vector<uint8_t> sectionBytes;  // exactly the section's size, header included
  uint32_t header[kHeaderWords] = {};  // where the header lives when the section cannot hold it
  uint32_t* words = header;
  std::vector<uint8_t> frame;

  cmdp::channel::PictureHeader* Header() {
    return reinterpret_cast<cmdp::channel::PictureHeader*>(words);
  }

  // One look as the child's Publish makes it, over the same words: a slot it may write lies
  // inside the section and is none of the pending ones.
  void CheckWriter() {
    cmdp::channel::PictureHeader* h = Header();
    const cmdp::RingWords w{h->frameSize, h->slotCount, h->readIndex, h->pendingCount};
    cmdp::WriteSlot slot;
    if (cmdp::NextWriteSlot(w, sectionBytes.size(), &slot) != cmdp::WriteVerdict::kSlot) return;
    Check(w.pendingCount >= 0 && static_cast<uint32_t>(w.pendingCount) < w.slotCount);
    Check(slot.index < w.slotCount && slot.size == w.frameSize && slot.size > 0);
    Check(slot.offset == cmdp::channel::SlotOffset(slot.index, w.frameSize));
    Check(slot.offset + slot.size <= sectionBytes.size());
    Check(slot.nextPendingCount == w.pendingCount + 1);
    // Counted from readIndex, the slot is the first one past the pending frames.
    const uint64_t ahead =
        (slot.index + uint64_t{w.slotCount} - static_cast<uint32_t>(w.readIndex)) % w.slotCount;
    Check(ahead == static_cast<uint32_t>(w.pendingCount));
    Check(slot.followingIndex == -1 ||
          static_cast<uint32_t>(slot.followingIndex) == (slot.index + 1) % w.slotCount);
  }

  // One delivery as the worker makes it; true when a frame was taken.
  bool Deliver() {
    CheckWriter();
    cmdp::channel::PictureHeader* h = Header();
    const cmdp::RingWords w{h->frameSize, h->slotCount, h->readIndex, h->pendingCount};
    cmdp::RingSlot slot;
    const cmdp::RingVerdict v = cmdp::NextRingSlot(w, sectionBytes.size(), &slot);
    if (v != cmdp::RingVerdict::kFrame) return false;
    // What the check promises, whatever the words were.
    Check(sectionBytes.size() >= cmdp::channel::kPictureHeaderSize);
    Check(slot.size == w.frameSize && slot.size > 0);
    Check(slot.offset >= cmdp::channel::kPictureHeaderSize);
    Check(slot.offset + slot.size <= sectionBytes.size());
    Check(slot.nextReadIndex >= 0 && static_cast<uint32_t>(slot.nextReadIndex) < w.slotCount);
    Check(w.pendingCount > 0 && slot.nextPendingCount == w.pendingCount - 1);
    if (frame.size() != slot.size) frame.resize(slot.size);
    std::memcpy(frame.data(), sectionBytes.data() + slot.offset, slot.size);
    h->readIndex = slot.nextReadIndex;
    h->pendingCount = slot.nextPendingCount;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 + cmdp::channel::kPictureHeaderSize) return 0;
  Ring ring;
  const uint32_t sectionSize = Word(data) % (kMaxSection + 1);
  ring.sectionBytes.assign(sectionSize, 0xA5);
  if (sectionSize >= cmdp::channel::kPictureHeaderSize) {
    ring.words = reinterpret_cast<uint32_t*>(ring.sectionBytes.data());
  }
  for (size_t i = 0; i < kHeaderWords; ++i) ring.words[i] = Word(data + 4 + 4 * i);

  size_t at = 4 + cmdp::channel::kPictureHeaderSize;
  for (; at + 5 <= size; at += 5) {
    ring.words[data[at] % kHeaderWords] = Word(data + at + 1);
    ring.Deliver();
  }
  for (int i = 0; i < kDrainLimit && ring.Deliver(); ++i) {
  }
  return 0;
}
