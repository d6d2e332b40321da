// The channel's object names and the byte images of its two blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/ktChannel.h"

namespace cmdp::channel {
namespace {

struct NameCase {
  std::string actual;
  const char* expected;
};

TEST(ChannelNames, CarryThePidAndGenerationInPlainLowerCaseHex) {
  const NameCase cases[] = {
      {CmdEventName(300).c_str(), "QorEventCmd_12c"},
      {CmdMutexName(300).c_str(), "QorMutexCmd_12c"},
      {CmdMemoryName(300).c_str(), "QorMemoryCmd_12c"},
      {PicMutexName(300).c_str(), "QorMutexPic_12c"},
      {ResEventName(300).c_str(), "QorEventRes_12c"},
      {PicMemoryName(300, 0).c_str(), "QorMemoryPic_12c_0"},
      {PicMemoryName(300, 10).c_str(), "QorMemoryPic_12c_a"},
      // No sign, no prefix, no padding, at either end of the range.
      {CmdEventName(0xFFFFFFFFu).c_str(), "QorEventCmd_ffffffff"},
      {PicMemoryName(0xABCDEF01u, 0x80000000u).c_str(), "QorMemoryPic_abcdef01_80000000"},
      {CmdMutexName(0).c_str(), "QorMutexCmd_0"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Reads the little-endian 32-bit word at `offset` of a block.
uint32_t WordAt(const void* block, size_t offset) {
  const auto* b = static_cast<const unsigned char*>(block) + offset;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The offsets of each block's fields are pinned where the blocks are declared; this one case shows
// the words as the other side reads them, with the payload inside the command block.
TEST(ChannelLayout, CommandBlockFieldsLandAtTheirOffsets) {
  CommandBlock block;
  std::memset(&block, 0, sizeof(block));
  block.hostPid = 0x11223344u;
  block.code = CMD_OPEN;
  block.value = static_cast<int32_t>(kPayloadSize);
  OpenPayload open;
  std::memset(&open, 0, sizeof(open));
  open.value1 = -2;
  open.value2 = 0x01020304;
  std::strcpy(open.path, "C:\\media\\clip.bin");
  std::memcpy(block.payload, &open, sizeof(open));

  EXPECT_EQ(WordAt(&block, 0), 0x11223344u);
  EXPECT_EQ(WordAt(&block, 4), 1u);
  EXPECT_EQ(WordAt(&block, 8), 268u);
  EXPECT_EQ(WordAt(&block, 12), 0u);
  EXPECT_EQ(WordAt(&block, 16), 0u);
  EXPECT_EQ(WordAt(&block, 20), 0xFFFFFFFEu);
  EXPECT_EQ(WordAt(&block, 24), 0x01020304u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&block) + 28, "C:\\media\\clip.bin");
  EXPECT_EQ(28u + kPathCapacity, kCommandBlockSize);
}

TEST(ChannelLayout, SlotArithmeticDoesNotWrapAt32Bits) {
  EXPECT_EQ(SlotOffset(0, 640), 48u);
  EXPECT_EQ(SlotOffset(3, 640), 48u + 3 * 640);
  EXPECT_EQ(PictureBlockSize(640, 4), 48u + 4 * 640);
  EXPECT_EQ(SlotOffset(0xFFFFFFFFu, 0xFFFFFFFFu), 48u + 0xFFFFFFFFull * 0xFFFFFFFFull);
  EXPECT_EQ(PictureBlockSize(0x10000u, 0x10000u), 48u + 0x100000000ull);
}

}  // namespace
}  // namespace cmdp::channel
