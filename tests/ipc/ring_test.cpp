// The ring's rule on its own, for both halves: the header words the other side wrote and the
// section this side holds, to the verdict and the slot. The fuzzer and the process tests reach it
// too; each table names a rule with the smallest case that breaks it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// A frame picked at readIndex 2 of a ring of 4 slots and copied with the mutex let go: consumed
// only while the ring still shows it as the oldest pending one.
TEST(RingCheck, AHeldFrameIsTakenOnlyWhileItIsStillTheOldest) {
  struct HeldCase {
    const char* what;
    RingWords now;
    bool taken;
    int32_t nextPendingCount;
  };
  const HeldCase cases[] = {
      {"unchanged", {640, 4, 2, 1}, true, 0},
      {"the writer added frames", {640, 4, 2, 4}, true, 3},
      {"readIndex moved", {640, 4, 3, 1}, false, 0},
      {"nothing pending", {640, 4, 2, 0}, false, 0},
      {"more pending than slots", {640, 4, 2, 5}, false, 0},
      {"no slots", {640, 0, 2, 1}, false, 0},
  };
  for (const HeldCase& c : cases) {
    int32_t next = -7;
    EXPECT_EQ(StillOldest(c.now, 2, &next), c.taken) << c.what;
    EXPECT_EQ(next, c.taken ? c.nextPendingCount : -7) << c.what;
  }
}

struct WriteCase {
  const char* what;
  RingWords words;  // frameSize, slotCount, readIndex, pendingCount
  uint64_t sectionSize;
  WriteVerdict verdict;
  WriteSlot slot;  // for kSlot: index, offset, size, nextPendingCount, followingIndex
};

TEST(RingCheck, WriterWordsGiveTheirVerdictAndSlot) {
  const uint64_t ring = channel::PictureBlockSize(640, 4);
  const uint64_t wide = channel::PictureBlockSize(1, INT32_MAX);
  const WriteCase cases[] = {
      {"empty ring", {640, 4, 0, 0}, ring, WriteVerdict::kSlot, {0, kHeader, 640, 1, 1}},
      {"after the pending ones", {640, 4, 1, 2}, ring, WriteVerdict::kSlot,
       {3, kHeader + 3 * 640, 640, 3, 0}},
      {"wraps to the front", {640, 4, 3, 2}, ring, WriteVerdict::kSlot,
       {1, kHeader + 640, 640, 3, 2}},
      {"fills the ring", {640, 4, 2, 3}, ring, WriteVerdict::kSlot, {1, kHeader + 640, 640, 4, -1}},
      {"one slot", {8, 1, 0, 0}, kHeader + 8, WriteVerdict::kSlot, {0, kHeader, 8, 1, -1}},
      // readIndex + pendingCount is past 2^31: summed in 32 signed bits it would be negative.
      {"index sum past 2^31", {1, INT32_MAX, INT32_MAX - 1, INT32_MAX - 1}, wide,
       WriteVerdict::kSlot, {INT32_MAX - 2, kHeader + INT32_MAX - 2, 1, INT32_MAX, -1}},
      {"full", {640, 4, 1, 4}, ring, WriteVerdict::kFull, {}},
      {"pending below 0", {640, 4, 0, -1}, ring, WriteVerdict::kInconsistent, {}},
      {"pending above the slots", {640, 4, 0, 5}, ring, WriteVerdict::kInconsistent, {}},
      {"index below the ring", {640, 4, -1, 0}, ring, WriteVerdict::kInconsistent, {}},
      {"index one past the ring", {640, 4, 4, 0}, ring, WriteVerdict::kInconsistent, {}},
      {"no slots", {640, 0, 0, 0}, ring, WriteVerdict::kInconsistent, {}},
      {"frames of no size", {0, 4, 0, 0}, ring, WriteVerdict::kInconsistent, {}},
      {"ring a byte larger than the section", {640, 4, 0, 0}, ring - 1,
       WriteVerdict::kInconsistent, {}},
      {"more slots than a count holds", {1, 0x80000000u, 0, 0}, wide + 1,
       WriteVerdict::kInconsistent, {}},
  };
  for (const WriteCase& c : cases) {
    const WriteSlot untouched{0xDEAD, 0xBEEF, 0xF00D, -7, -7};
    WriteSlot slot = untouched;
    EXPECT_EQ(NextWriteSlot(c.words, c.sectionSize, &slot), c.verdict) << c.what;
    const WriteSlot& want = c.verdict == WriteVerdict::kSlot ? c.slot : untouched;
    EXPECT_EQ(slot.index, want.index) << c.what;
    EXPECT_EQ(slot.offset, want.offset) << c.what;
    EXPECT_EQ(slot.size, want.size) << c.what;
    EXPECT_EQ(slot.nextPendingCount, want.nextPendingCount) << c.what;
    EXPECT_EQ(slot.followingIndex, want.followingIndex) << c.what;
    if (c.verdict == WriteVerdict::kSlot) {
      EXPECT_LE(slot.offset + slot.size, c.sectionSize) << c.what << ": the copy stays inside";
    }
  }
}

// The two halves over one ring, each step as its side takes it: the writer never writes a slot
// still pending, and the reader takes the frames in the order they were written.
TEST(RingCheck, WriterAndReaderAgreeOnEverySlot) {
  for (uint32_t slots = 1; slots <= 5; ++slots) {
    const uint64_t section = channel::PictureBlockSize(16, slots);
    for (int32_t start = 0; start < static_cast<int32_t>(slots); ++start) {
      RingWords words{16, slots, start, 0};
      std::vector<uint64_t> written;  // slot offsets, oldest first
      // Fill, take one, write one more, then drain: the writer wraps past the reader's start.
      for (int round = 0; round < 2; ++round) {
        WriteSlot w;
        while (NextWriteSlot(words, section, &w) == WriteVerdict::kSlot) {
          for (int32_t p = 0; p < words.pendingCount; ++p) {
            const uint32_t pendingSlot = (static_cast<uint32_t>(words.readIndex + p)) % slots;
            ASSERT_NE(w.index, pendingSlot) << slots << " slots from " << start;
          }
          written.push_back(w.offset);
          words.pendingCount = w.nextPendingCount;
        }
        ASSERT_EQ(NextWriteSlot(words, section, &w), WriteVerdict::kFull);
        RingSlot r;
        ASSERT_EQ(NextRingSlot(words, section, &r), RingVerdict::kFrame);
        ASSERT_EQ(r.offset, written.front()) << slots << " slots from " << start;
        written.erase(written.begin());
        words.readIndex = r.nextReadIndex;
        words.pendingCount = r.nextPendingCount;
      }
      RingSlot r;
      while (NextRingSlot(words, section, &r) == RingVerdict::kFrame) {
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(r.offset, written.front()) << slots << " slots from " << start;
        written.erase(written.begin());
        words.readIndex = r.nextReadIndex;
        words.pendingCount = r.nextPendingCount;
      }
      EXPECT_TRUE(written.empty());
    }
  }
}

}  // namespace
}  // namespace cmdp
