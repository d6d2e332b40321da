// ktSharedMemory and ktSharedMemoryView: defaults, sharing by name, lifetime, file backing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ipc/ktSharedMemory.h"
#include "support/test_support.h"

namespace cmdp {
namespace {

using test::UniqueName;

// Viewers open with both rights because several tests write back through them; the last test opens
// with the read right alone to see a write refused.
constexpr uint32_t kReadWrite = platform::kSectionRead | platform::kSectionWrite;

// A marker that no earlier run can have left in the same place.
std::string Marker() { return UniqueName("marker"); }

// Copies the text and its terminating zero, so it needs `text.size() + 1` bytes from `offset` on.
// Nothing here checks the view's size, so the caller has to keep the range inside.
void Put(void* view, size_t offset, const std::string& text) {
  std::memcpy(static_cast<char*>(view) + offset, text.c_str(), text.size() + 1);
}
// Reads up to the first zero byte, so it relies on the terminator that Put stores behind the text.
std::string Get(const void* view, size_t offset) {
  return std::string(static_cast<const char*>(view) + offset);
}

// Each test's section goes by a name of its own, and its contents are told apart by a mark of
// its own.
class SharedMemory : public ::testing::Test {
 protected:
  // Creates `owner`, `size` bytes under the test's name (over `file`, or memory when null), and
  // puts the test's mark at `at`.
  ::testing::AssertionResult CreateMarked(ktSharedMemory& owner, uint32_t size, size_t at,
                                          const char* file = nullptr) {
    owner.Create(file, name.c_str(), size);
    if (owner.View() == nullptr) return ::testing::AssertionFailure() << "no view of " << name;
    Put(owner.View(), at, mark);
    return ::testing::AssertionSuccess();
  }
  // Opens `viewer` for reading and writing on the test's name.
  ::testing::AssertionResult OpenView(ktSharedMemoryView& viewer) {
    viewer.Open(kReadWrite, name.c_str());
    if (viewer.View() == nullptr) return ::testing::AssertionFailure() << "no view of " << name;
    return ::testing::AssertionSuccess();
  }

  std::string name = UniqueName("CmdpSection");
  const std::string mark = Marker();
};

TEST_F(SharedMemory, SizeZeroMeans65536) {
  ktSharedMemory owner;
  owner.Create(nullptr, name.c_str(), 0);
  ASSERT_NE(owner.View(), nullptr);
  ASSERT_EQ(owner.Size(), 65536u);
  Put(owner.View(), 65536 - mark.size() - 1, mark);

  ktSharedMemoryView viewer;
  ASSERT_TRUE(OpenView(viewer));
  EXPECT_EQ(viewer.Size(), 65536u);
  EXPECT_EQ(Get(viewer.View(), 65536 - mark.size() - 1), mark);
}

TEST_F(SharedMemory, NullNameIsTheDefaultName) {
  ktSharedMemory owner;
  owner.Create(nullptr, nullptr, 4096);
  ASSERT_NE(owner.View(), nullptr);
  EXPECT_EQ(owner.Name(), "_SFM_OBJ_");
  Put(owner.View(), 0, mark);

  for (const char* name : {static_cast<const char*>(nullptr), "_SFM_OBJ_"}) {
    ktSharedMemoryView viewer;
    viewer.Open(kReadWrite, name);
    ASSERT_NE(viewer.View(), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(viewer.Name(), "_SFM_OBJ_");
    EXPECT_EQ(Get(viewer.View(), 0), mark);
  }
}

TEST_F(SharedMemory, OpenBeforeCreateFailsAndSucceedsOnceItExists) {
  ktSharedMemoryView viewer;
  EXPECT_FALSE(OpenView(viewer));
  EXPECT_EQ(viewer.Size(), 0u);

  ktSharedMemory owner;
  ASSERT_TRUE(CreateMarked(owner, 8192, 100));
  ASSERT_TRUE(OpenView(viewer));
  EXPECT_GE(viewer.Size(), 8192u);
  EXPECT_EQ(Get(viewer.View(), 100), mark);
  // Writes go both ways.
  Put(viewer.View(), 200, "back");
  EXPECT_EQ(Get(owner.View(), 200), "back");
}

TEST_F(SharedMemory, ASectionLivesWhileAnyoneHoldsItAndCloseTwiceIsHarmless) {
  ktSharedMemory owner;
  ASSERT_TRUE(CreateMarked(owner, 4096, 0));
  ktSharedMemoryView viewer;
  ASSERT_TRUE(OpenView(viewer));

  owner.Close();
  owner.Close();
  EXPECT_EQ(owner.View(), nullptr);
  EXPECT_EQ(owner.Size(), 0u);
  EXPECT_EQ(owner.Name(), "");
  // The viewer still holds the section: its contents and its name survive the owner.
  EXPECT_EQ(Get(viewer.View(), 0), mark);
  {
    ktSharedMemoryView second;
    ASSERT_TRUE(OpenView(second));
    EXPECT_EQ(Get(second.View(), 0), mark);
  }

  viewer.Close();
  viewer.Close();
  EXPECT_EQ(viewer.View(), nullptr);
  EXPECT_EQ(viewer.Size(), 0u);
  EXPECT_EQ(viewer.Name(), "");
  // With its last holder gone the name is gone too.
  EXPECT_FALSE(OpenView(viewer));
}

// A second owner of the same name shares the first one's section; it may map less than the
// section holds, never more.
TEST_F(SharedMemory, ASecondOwnerSharesTheSectionOrGetsNoView) {
  const struct {
    uint32_t size;
    bool getsView;
  } cases[] = {{65536, true}, {4096, true}, {131072, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("second owner asks for " + std::to_string(c.size) + " bytes of 65536");
    name = UniqueName("CmdpSectionTwice");
    ktSharedMemory first;
    ASSERT_TRUE(CreateMarked(first, 65536, 0));

    ktSharedMemory second;
    second.Create(nullptr, name.c_str(), c.size);
    EXPECT_EQ(second.View() != nullptr, c.getsView);
    if (second.View() != nullptr) {
      EXPECT_EQ(Get(second.View(), 0), mark);
      Put(second.View(), 64, "second");
      EXPECT_EQ(Get(first.View(), 64), "second");
    }
    // The section kept its first size whatever the second owner asked for.
    ktSharedMemoryView viewer;
    ASSERT_TRUE(OpenView(viewer));
    EXPECT_EQ(viewer.Size(), 65536u);
  }
}

TEST_F(SharedMemory, FileBackedSectionIsSeenByNameAndLandsInTheFile) {
  const std::string file = UniqueName("cmdp_section") + ".bin";
  std::remove(file.c_str());
  {
    ktSharedMemory owner;
    ASSERT_TRUE(CreateMarked(owner, 4096, 16, file.c_str()));

    ktSharedMemoryView viewer;
    ASSERT_TRUE(OpenView(viewer));
    EXPECT_EQ(Get(viewer.View(), 16), mark);
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << file;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(file.c_str());
  EXPECT_EQ(bytes.size(), 4096u);
  ASSERT_GE(bytes.size(), 16 + mark.size());
  EXPECT_EQ(bytes.substr(16, mark.size()), mark);
}

TEST_F(SharedMemory, AFileThatCannotBeOpenedFallsBackToMemory) {
  const std::string file = UniqueName("cmdp_no_such_dir") + "/section.bin";
  ktSharedMemory owner;
  ASSERT_TRUE(CreateMarked(owner, 4096, 0, file.c_str()));
  ktSharedMemoryView viewer;
  ASSERT_TRUE(OpenView(viewer));
  EXPECT_EQ(Get(viewer.View(), 0), mark);
  EXPECT_FALSE(std::ifstream(file).is_open());
}

// What a peer can change is copied through Read and Write: within the view they copy the view's
// bytes, and any range that leaves it, or a write through a read-only view, copies nothing.
TEST_F(SharedMemory, ReadAndWriteCopyWithinTheViewAndRefuseWhatLeavesIt) {
  ktSharedMemory owner;
  ktSharedMemoryView viewer;
  uint32_t word = 0;
  EXPECT_FALSE(owner.Read(0, &word, sizeof(word))) << "no view yet";
  EXPECT_FALSE(viewer.Write(0, &word, sizeof(word))) << "no view yet";
  ASSERT_TRUE(CreateMarked(owner, 10000, 0));
  ASSERT_TRUE(OpenView(viewer));
  struct Range {
    uint32_t offset;
    uint32_t n;
  };
  // The owner's view is 10000 bytes; the viewer's the whole section (Windows: whole pages).
  const uint32_t end = viewer.Size();
  const Range inside[] = {{0, 4}, {9996, 4}, {0, 10000}, {10000, 0}, {end - 4, 4}};
  const Range outside[] = {{end - 3, 4}, {end + 1, 0}, {0, end + 1}, {UINT32_MAX, 2},
                           {4, UINT32_MAX}};
  for (const Range& r : inside) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.n));
    std::string in(r.n, '\0');
    for (uint32_t i = 0; i < r.n; ++i) in[i] = static_cast<char>(r.offset + i * 7 + 1);
    std::string out(r.n, '\0');
    if (r.offset + r.n <= owner.Size()) {
      ASSERT_TRUE(owner.Write(r.offset, in.data(), r.n));
    } else {
      EXPECT_FALSE(owner.Write(r.offset, in.data(), r.n)) << "past the owner's 10000 bytes";
      ASSERT_TRUE(viewer.Write(r.offset, in.data(), r.n));
    }
    ASSERT_TRUE(viewer.Read(r.offset, &out[0], r.n));
    EXPECT_EQ(out, in);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(viewer.View()) + r.offset, in.data(), r.n), 0)
        << "the same bytes as through the view";
  }
  for (const Range& r : outside) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.n));
    char buf[8] = {};
    EXPECT_FALSE(viewer.Read(r.offset, buf, r.n));
    EXPECT_FALSE(viewer.Write(r.offset, buf, r.n));
    EXPECT_FALSE(owner.Read(r.offset, buf, r.n));
  }
  ktSharedMemoryView readOnly;
  readOnly.Open(platform::kSectionRead, name.c_str());
  ASSERT_NE(readOnly.View(), nullptr);
  EXPECT_TRUE(readOnly.Read(0, &word, sizeof(word)));
  EXPECT_FALSE(readOnly.Write(0, &word, sizeof(word)));
}

}  // namespace
}  // namespace cmdp
