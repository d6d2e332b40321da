// The ring check on its own: the header words a child wrote and the section the host mapped, to
// the verdict and the slot. The fuzzer and the process tests reach it too; this table names each
// rule with the smallest case that breaks it.
#include <gtest/gtest.h>

#include <cstdint>

#include "channel/ktChannel.h"
#include "channel/ktRing.h"

namespace cmdp {
namespace {

constexpr uint64_t kHeader = channel::kPictureHeaderSize;

struct RingCase {
  const char* what;
  RingWords words;  // frameSize, slotCount, readIndex, pendingCount
  uint64_t sectionSize;
  RingVerdict verdict;
  RingSlot slot;  // for kFrame: offset, size, nextReadIndex, nextPendingCount
};

TEST(RingCheck, HeaderWordsGiveTheirVerdictAndSlot) {
  const uint64_t ring = channel::PictureBlockSize(640, 4);  // 4 slots of 640 bytes
  const RingCase cases[] = {
      {"nothing pending", {640, 4, 0, 0}, ring, RingVerdict::kEmpty, {}},
      {"negative pending", {640, 4, 0, -5}, ring, RingVerdict::kEmpty, {}},
      {"empty wins over a bad index", {640, 4, 99, 0}, ring, RingVerdict::kEmpty, {}},
      {"frames of no size", {0, 4, 0, 1}, ring, RingVerdict::kNoFrameSize, {}},
      {"no size wins over a bad index", {0, 4, -1, 1}, ring, RingVerdict::kNoFrameSize, {}},
      {"no slots", {640, 0, 0, 1}, ring, RingVerdict::kDoesNotFit, {}},
      {"index below the ring", {640, 4, -1, 1}, ring, RingVerdict::kDoesNotFit, {}},
      {"index one past the ring", {640, 4, 4, 1}, ring, RingVerdict::kDoesNotFit, {}},
      {"ring a byte larger than the section", {640, 4, 0, 1}, ring - 1, RingVerdict::kDoesNotFit, {}},
      {"section smaller than its header", {1, 1, 0, 1}, kHeader - 1, RingVerdict::kDoesNotFit, {}},
      // 0x10000 slots of 0x10000 bytes: 2^32 past the header, 0 when multiplied in 32 bits.
      {"ring size wraps 32 bits", {0x10000, 0x10000, 0, 1}, 1u << 20, RingVerdict::kDoesNotFit, {}},
      {"largest words", {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1}, UINT32_MAX, RingVerdict::kDoesNotFit, {}},
      {"first slot", {640, 4, 0, 1}, ring, RingVerdict::kFrame, {kHeader, 640, 1, 0}},
      {"a middle slot", {640, 4, 1, 2}, ring, RingVerdict::kFrame, {kHeader + 640, 640, 2, 1}},
      {"last slot wraps to the first", {640, 4, 3, 4}, ring, RingVerdict::kFrame,
       {kHeader + 3 * 640, 640, 0, 3}},
      {"section larger than the ring", {640, 4, 2, 1}, ring + 4096, RingVerdict::kFrame,
       {kHeader + 2 * 640, 640, 3, 0}},
      {"one slot", {8, 1, 0, 1}, kHeader + 8, RingVerdict::kFrame, {kHeader, 8, 0, 0}},
      // More pending than slots is the child's doing: each take lowers the count, so a caller
      // that loops on kFrame still ends.
      {"more pending than slots", {640, 4, 0, INT32_MAX}, ring, RingVerdict::kFrame,
       {kHeader, 640, 1, INT32_MAX - 1}},
  };
  for (const RingCase& c : cases) {
    const RingSlot untouched{0xDEAD, 0xBEEF, -7, -7};
    RingSlot slot = untouched;
    EXPECT_EQ(NextRingSlot(c.words, c.sectionSize, &slot), c.verdict) << c.what;
    const RingSlot& want = c.verdict == RingVerdict::kFrame ? c.slot : untouched;
    EXPECT_EQ(slot.offset, want.offset) << c.what;
    EXPECT_EQ(slot.size, want.size) << c.what;
    EXPECT_EQ(slot.nextReadIndex, want.nextReadIndex) << c.what;
    EXPECT_EQ(slot.nextPendingCount, want.nextPendingCount) << c.what;
    if (c.verdict == RingVerdict::kFrame) {
      EXPECT_LE(slot.offset + slot.size, c.sectionSize) << c.what << ": the copy stays inside";
    }
  }
}

}  // namespace
}  // namespace cmdp
