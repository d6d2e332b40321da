// ToAnsi and ktFrameBuffer::Resize.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "controller/ktAnsiTicks.h"
#include "controller/ktFrameBuffer.h"

namespace cmdp {
namespace {

struct AnsiCase {
  const wchar_t* text;
  size_t len;
  std::string expected;
};

TEST(ToAnsi, ConvertsExactlyTheGivenCharacters) {
  const AnsiCase cases[] = {
      {L"", 0, ""},
      {L"ignored", 0, ""},
      {L"QorEventCmd_12c", 15, "QorEventCmd_12c"},
      // Only `len` characters count, and the result holds no terminator of its own.
      {L"abcdef", 3, "abc"},
      {L"C:\\Program Files\\child.exe", 26, "C:\\Program Files\\child.exe"},
#if defined(_WIN32)
      // The ANSI code page: 1252 under Wine's and western Windows' defaults. A character it
      // cannot hold becomes its default character.
      {L"caf\u00e9", 4, "caf\xe9"},
      {L"\u4e2d", 1, "?"},
#else
      {L"caf\u00e9", 4, "caf\xc3\xa9"},
      {L"\u4e2d", 1, "\xe4\xb8\xad"},
#endif
  };
  for (const AnsiCase& c : cases) {
    bool ok = false;
    std::string out = ToAnsi(c.text, c.len, &ok);
    EXPECT_TRUE(ok) << c.expected;
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), c.expected.size());
  }
  EXPECT_EQ(ToAnsi(std::wstring(L"caf\u00e9")), ToAnsi(L"caf\u00e9", 4));
}

TEST(FrameBuffer, ResizeKeepsReusesOrFrees) {
  ktFrameBuffer fb;
  EXPECT_EQ(fb.Data(), nullptr);
  EXPECT_EQ(fb.Size(), 0u);

  fb.Resize(640);
  ASSERT_NE(fb.Data(), nullptr);
  EXPECT_EQ(fb.Size(), 640u);
  fb.Data()[639] = 0x5A;
  uint8_t* block = fb.Data();
  // The same size keeps the very block, contents and all.
  fb.Resize(640);
  EXPECT_EQ(fb.Data(), block);
  EXPECT_EQ(fb.Data()[639], 0x5A);

  fb.Resize(1280);
  ASSERT_NE(fb.Data(), nullptr);
  EXPECT_EQ(fb.Size(), 1280u);
  fb.Data()[1279] = 1;  // the new block really has the new size (ASan would see otherwise)

  fb.Resize(0);
  EXPECT_EQ(fb.Data(), nullptr);
  EXPECT_EQ(fb.Size(), 0u);
  fb.Resize(0);
  EXPECT_EQ(fb.Data(), nullptr);
}

TEST(FrameBuffer, AnAllocationThatFailsLeavesItEmpty) {
  ktFrameBuffer fb;
  fb.Resize(64);
  fb.Resize(0xFFFFFFFFu);
  // A 32-bit process can never hold 4 GiB; a 64-bit one may well get it, and then must say so.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(fb.Data(), nullptr);
  }
  if (fb.Data() == nullptr) {
    EXPECT_EQ(fb.Size(), 0u);
  } else {
    EXPECT_EQ(fb.Size(), 0xFFFFFFFFu);
  }
  // Still usable afterwards.
  fb.Resize(64);
  ASSERT_NE(fb.Data(), nullptr);
  EXPECT_EQ(fb.Size(), 64u);
  fb.Data()[63] = 7;
}

}  // namespace
}  // namespace cmdp
