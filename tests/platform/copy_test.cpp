// Frame copies: every size and alignment comes out byte for byte, nothing around the destination
// is touched, whichever way the copy goes.
#include "platform/copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace cmdp::platform {
namespace {

struct CopyCase {
  size_t size;
  size_t srcOffset;  // from a 64-byte boundary
  size_t dstOffset;
};

class FrameCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FrameCopy, IsExactAndStaysInItsBlock) {
  const CopyCase c = GetParam();
  constexpr size_t kGuard = 128;
  constexpr uint8_t kUntouched = 0xa5;
  std::vector<uint8_t> src(c.size + 64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  std::vector<uint8_t> dst(c.size + 64 + 2 * kGuard);
  auto aligned = [](uint8_t* p) {
    return p + ((64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63);
  };
  const uint8_t* from = aligned(src.data()) + c.srcOffset;
  const size_t room = src.size() - static_cast<size_t>(from - src.data());
  const size_t size = c.size <= room ? c.size : room;
  for (int way = 0; way < 2; ++way) {
    std::fill(dst.begin(), dst.end(), kUntouched);
    uint8_t* to = aligned(dst.data()) + kGuard / 2 + c.dstOffset;
    if (way == 0) {
      CopyStreaming(to, from, size);
    } else {
      CopyFrame(to, from, size);
    }
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(to[i], from[i]) << "byte " << i << (way == 0 ? " streamed" : " framed");
    }
    for (uint8_t* p = dst.data(); p < to; ++p) ASSERT_EQ(*p, kUntouched) << "before the block";
    for (uint8_t* p = to + size; p < dst.data() + dst.size(); ++p) {
      ASSERT_EQ(*p, kUntouched) << "after the block";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndAlignments, FrameCopy,
    ::testing::Values(CopyCase{0, 0, 0}, CopyCase{1, 0, 3}, CopyCase{15, 1, 0},
                      CopyCase{16, 0, 0}, CopyCase{63, 5, 9}, CopyCase{64, 0, 0},
                      CopyCase{65, 0, 15}, CopyCase{1000, 3, 7}, CopyCase{4096, 0, 1},
                      CopyCase{kStreamingCopyBytes - 1, 7, 0},
                      CopyCase{kStreamingCopyBytes + 77, 0, 13},
                      CopyCase{1920 * 1080 * 4, 1, 2}));

}  // namespace
}  // namespace cmdp::platform
