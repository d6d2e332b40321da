// Sections: shared by name across processes, in memory or backed by a file; a fixed size that a
// later create cannot grow; views that outlive the handle.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/section.h"
#include "platform_fixture.h"

namespace cmdp::test {
namespace {

using platform::kSectionAllAccess;
using platform::kSectionRead;
using platform::kSectionWrite;
using platform::WaitResult;

constexpr uint32_t kSize = 10000;  // not a whole number of pages

unsigned char PatternAt(uint32_t i, unsigned seed) { return static_cast<unsigned char>(i * 7 + seed); }

void Fill(void* view, uint32_t size, unsigned seed) {
  auto* p = static_cast<unsigned char*>(view);
  for (uint32_t i = 0; i < size; ++i) p[i] = PatternAt(i, seed);
}

bool Holds(const void* view, uint32_t size, unsigned seed) {
  const auto* p = static_cast<const unsigned char*>(view);
  for (uint32_t i = 0; i < size; ++i) {
    if (p[i] != PatternAt(i, seed)) return false;
  }
  return true;
}

class View {
 public:
  View(platform::SectionHandle h, uint32_t access, uint32_t size)
      : view_(platform::SectionMap(h, access, size, &mapped_)) {}
  ~View() { platform::SectionUnmap(view_, mapped_); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  void* get() const { return view_; }
  uint32_t mapped() const { return mapped_; }

 private:
  uint32_t mapped_ = 0;
  void* view_;
};

// Opens the section by name, checks the parent's pattern in the whole view, writes its own.
CMDP_TEST_HELPER(section_peer) {
  Section s(platform::SectionOpen(kSectionRead | kSectionWrite, EnvOr("SECTION", "").c_str()));
  if (!s) return 2;
  View v(s.get(), kSectionRead | kSectionWrite, 0);
  if (v.get() == nullptr || v.mapped() < kSize) return 3;
  if (!Holds(v.get(), kSize, 1)) return 4;
  Fill(v.get(), kSize, 2);
  return 0;
}

std::filesystem::path ScratchDir() {
  auto dir = std::filesystem::temp_directory_path() / UniqueName("cmdp_section");
  std::filesystem::create_directories(dir);
  return dir;
}

// On POSIX a file-backed section is its creator's alone: another process could reach its file
// only by a path that the creator recorded, and a viewer never opens a path another process wrote.
TEST(Section, IsSharedWithAnotherProcessInMemoryOrOnWindowsThroughItsFile) {
  const auto dir = ScratchDir();
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file-backed" : "in memory");
#if defined(_WIN32)
    const bool shared = true;
#else
    const bool shared = !inFile;
#endif
    // The bytes the view ends with: the helper's when it could open the section.
    const unsigned last = shared ? 2 : 1;
    const std::string name = UniqueName("CmdpSecPeer");
    const std::string filePath = (dir / "backing.bin").string();
    platform::FileHandle file =
        inFile ? platform::FileOpenAlways(filePath.c_str()) : platform::InvalidFile();
    ASSERT_NE(file, nullptr);
    if (inFile) {
      ASSERT_NE(file, platform::InvalidFile());
    }
    Section s(platform::SectionCreate(file, name.c_str(), kSize));
    // The section keeps its file: the file handle may go at once.
    if (inFile) platform::FileClose(file);
    ASSERT_TRUE(s);
    {
      View v(s.get(), kSectionAllAccess, kSize);
      ASSERT_NE(v.get(), nullptr);
      EXPECT_EQ(v.mapped(), kSize);
      Fill(v.get(), kSize, 1);
      ChildProcess helper("section_peer", {{"SECTION", name}});
      ASSERT_TRUE(helper.ok());
      ASSERT_EQ(helper.Join(), shared ? 0 : 2) << "0: it shared the section; 2: it found none";
      EXPECT_TRUE(Holds(v.get(), kSize, last));
    }
    if (inFile) {
      s.reset();
      std::ifstream in(filePath, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_GE(bytes.size(), kSize);
      EXPECT_TRUE(Holds(bytes.data(), kSize, last)) << "the bytes went into the file";
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(Section, KeepsItsFirstSizeAndASecondOwnerAskingForMoreGetsNoView) {
  const std::string name = UniqueName("CmdpSecSize");
  Section first(platform::SectionCreate(platform::InvalidFile(), name.c_str(), kSize));
  ASSERT_TRUE(first);
  View whole(first.get(), kSectionAllAccess, 0);
  ASSERT_NE(whole.get(), nullptr);
  // A whole view covers the section (Windows rounds it up to whole pages).
  EXPECT_GE(whole.mapped(), kSize);
  EXPECT_LT(whole.mapped(), kSize + 65536);
  Fill(whole.get(), kSize, 3);

  Section second(platform::SectionCreate(platform::InvalidFile(), name.c_str(), 2 * kSize));
  ASSERT_TRUE(second) << "a create of an existing name opens it";
  View tooBig(second.get(), kSectionAllAccess, 2 * kSize);
  EXPECT_EQ(tooBig.get(), nullptr);
  EXPECT_EQ(tooBig.mapped(), 0u);
  View fits(second.get(), kSectionAllAccess, kSize);
  ASSERT_NE(fits.get(), nullptr);
  EXPECT_TRUE(Holds(fits.get(), kSize, 3)) << "the same bytes";

  Section viewer(platform::SectionOpen(kSectionRead, name.c_str()));
  ASSERT_TRUE(viewer);
  View readOnly(viewer.get(), kSectionRead, 0);
  ASSERT_NE(readOnly.get(), nullptr);
  EXPECT_TRUE(Holds(readOnly.get(), kSize, 3));

  Section none(platform::SectionOpen(kSectionRead, UniqueName("CmdpSecNone").c_str()));
  EXPECT_FALSE(none);
  EXPECT_EQ(platform::SectionMap(nullptr, kSectionRead, 0, nullptr), nullptr);
}

// A view keeps the section alive after its handle is closed: the bytes stay and, on POSIX, the
// name still finds them until the view goes too. (Wine drops the name with the last handle, so
// under Wine only the bytes are checked.)
TEST(Section, AViewOutlivesItsHandle) {
  const std::string name = UniqueName("CmdpSecView");
  Section s(platform::SectionCreate(platform::InvalidFile(), name.c_str(), kSize));
  ASSERT_TRUE(s);
  uint32_t mapped = 0;
  void* view = platform::SectionMap(s.get(), kSectionAllAccess, kSize, &mapped);
  ASSERT_NE(view, nullptr);
  Fill(view, kSize, 4);
  s.reset();
  EXPECT_TRUE(Holds(view, kSize, 4));
#if !defined(_WIN32)
  {
    Section again(platform::SectionOpen(kSectionRead, name.c_str()));
    ASSERT_TRUE(again);
    View v(again.get(), kSectionRead, 0);
    ASSERT_NE(v.get(), nullptr);
    EXPECT_TRUE(Holds(v.get(), kSize, 4));
  }
#endif
  platform::SectionUnmap(view, mapped);
  Section gone(platform::SectionOpen(kSectionRead, name.c_str()));
  EXPECT_FALSE(gone) << "the last view took the section with it";
}

TEST(Section, PrivateSectionsAreSeparateAndInvalidFileIsADistinctValue) {
  EXPECT_NE(platform::InvalidFile(), nullptr);
  Section a(platform::SectionCreate(platform::InvalidFile(), nullptr, 4096));
  Section b(platform::SectionCreate(platform::InvalidFile(), nullptr, 4096));
  ASSERT_TRUE(a && b);
  View va(a.get(), kSectionAllAccess, 0);
  View vb(b.get(), kSectionAllAccess, 0);
  ASSERT_TRUE(va.get() != nullptr && vb.get() != nullptr);
  Fill(va.get(), 4096, 5);
  Fill(vb.get(), 4096, 6);
  EXPECT_TRUE(Holds(va.get(), 4096, 5));
  // Two views of one private section show the same bytes.
  View va2(a.get(), kSectionRead, 4096);
  ASSERT_NE(va2.get(), nullptr);
  EXPECT_TRUE(Holds(va2.get(), 4096, 5));
}

}  // namespace
}  // namespace cmdp::test
