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

constexpr uint32_t kReadWrite = platform::kSectionRead | platform::kSectionWrite;

// A marker that no earlier run can have left in the same place.
std::string Marker() { return UniqueName("marker"); }

void Put(void* view, size_t offset, const std::string& text) {
  std::memcpy(static_cast<char*>(view) + offset, text.c_str(), text.size() + 1);
}
std::string Get(const void* view, size_t offset) {
  return std::string(static_cast<const char*>(view) + offset);
}

TEST(SharedMemory, SizeZeroMeans65536) {
  const std::string name = UniqueName("CmdpSectionDefault");
  ktSharedMemory owner;
  owner.Create(nullptr, name.c_str(), 0);
  ASSERT_NE(owner.View(), nullptr);
  EXPECT_EQ(owner.Size(), 65536u);
  const std::string mark = Marker();
  Put(owner.View(), 65536 - mark.size() - 1, mark);

  ktSharedMemoryView viewer;
  viewer.Open(kReadWrite, name.c_str());
  ASSERT_NE(viewer.View(), nullptr);
  EXPECT_EQ(viewer.Size(), 65536u);
  EXPECT_EQ(Get(viewer.View(), 65536 - mark.size() - 1), mark);
}

TEST(SharedMemory, NullNameIsTheDefaultName) {
  ktSharedMemory owner;
  owner.Create(nullptr, nullptr, 4096);
  ASSERT_NE(owner.View(), nullptr);
  EXPECT_EQ(owner.Name(), "_SFM_OBJ_");
  const std::string mark = Marker();
  Put(owner.View(), 0, mark);

  for (const char* name : {static_cast<const char*>(nullptr), "_SFM_OBJ_"}) {
    ktSharedMemoryView viewer;
    viewer.Open(kReadWrite, name);
    ASSERT_NE(viewer.View(), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(viewer.Name(), "_SFM_OBJ_");
    EXPECT_EQ(Get(viewer.View(), 0), mark);
  }
}

TEST(SharedMemory, OpenBeforeCreateFailsAndSucceedsOnceItExists) {
  const std::string name = UniqueName("CmdpSectionLate");
  ktSharedMemoryView viewer;
  viewer.Open(kReadWrite, name.c_str());
  EXPECT_EQ(viewer.View(), nullptr);
  EXPECT_EQ(viewer.Size(), 0u);

  ktSharedMemory owner;
  owner.Create(nullptr, name.c_str(), 8192);
  ASSERT_NE(owner.View(), nullptr);
  const std::string mark = Marker();
  Put(owner.View(), 100, mark);

  viewer.Open(kReadWrite, name.c_str());
  ASSERT_NE(viewer.View(), nullptr);
  EXPECT_GE(viewer.Size(), 8192u);
  EXPECT_EQ(Get(viewer.View(), 100), mark);
  // Writes go both ways.
  Put(viewer.View(), 200, "back");
  EXPECT_EQ(Get(owner.View(), 200), "back");
}

TEST(SharedMemory, ASectionLivesWhileAnyoneHoldsItAndCloseTwiceIsHarmless) {
  const std::string name = UniqueName("CmdpSectionLife");
  ktSharedMemory owner;
  owner.Create(nullptr, name.c_str(), 4096);
  ASSERT_NE(owner.View(), nullptr);
  const std::string mark = Marker();
  Put(owner.View(), 0, mark);
  ktSharedMemoryView viewer;
  viewer.Open(kReadWrite, name.c_str());
  ASSERT_NE(viewer.View(), nullptr);

  owner.Close();
  owner.Close();
  EXPECT_EQ(owner.View(), nullptr);
  EXPECT_EQ(owner.Size(), 0u);
  EXPECT_EQ(owner.Name(), "");
  // The viewer still holds the section: its contents and its name survive the owner.
  EXPECT_EQ(Get(viewer.View(), 0), mark);
  {
    ktSharedMemoryView second;
    second.Open(kReadWrite, name.c_str());
    ASSERT_NE(second.View(), nullptr);
    EXPECT_EQ(Get(second.View(), 0), mark);
  }

  viewer.Close();
  viewer.Close();
  EXPECT_EQ(viewer.View(), nullptr);
  EXPECT_EQ(viewer.Size(), 0u);
  EXPECT_EQ(viewer.Name(), "");
  // With its last holder gone the name is gone too.
  viewer.Open(kReadWrite, name.c_str());
  EXPECT_EQ(viewer.View(), nullptr);
}

// A second owner of the same name shares the first one's section; it may map less than the
// section holds, never more.
TEST(SharedMemory, ASecondOwnerSharesTheSectionOrGetsNoView) {
  const struct {
    uint32_t size;
    bool getsView;
  } cases[] = {{65536, true}, {4096, true}, {131072, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("second owner asks for " + std::to_string(c.size) + " bytes of 65536");
    const std::string name = UniqueName("CmdpSectionTwice");
    ktSharedMemory first;
    first.Create(nullptr, name.c_str(), 65536);
    ASSERT_NE(first.View(), nullptr);
    const std::string mark = Marker();
    Put(first.View(), 0, mark);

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
    viewer.Open(kReadWrite, name.c_str());
    ASSERT_NE(viewer.View(), nullptr);
    EXPECT_EQ(viewer.Size(), 65536u);
  }
}

TEST(SharedMemory, FileBackedSectionIsSeenByNameAndLandsInTheFile) {
  const std::string file = UniqueName("cmdp_section") + ".bin";
  const std::string name = UniqueName("CmdpSectionFile");
  std::remove(file.c_str());
  const std::string mark = Marker();
  {
    ktSharedMemory owner;
    owner.Create(file.c_str(), name.c_str(), 4096);
    ASSERT_NE(owner.View(), nullptr);
    Put(owner.View(), 16, mark);

    ktSharedMemoryView viewer;
    viewer.Open(kReadWrite, name.c_str());
    ASSERT_NE(viewer.View(), nullptr);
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

TEST(SharedMemory, AFileThatCannotBeOpenedFallsBackToMemory) {
  const std::string file = UniqueName("cmdp_no_such_dir") + "/section.bin";
  const std::string name = UniqueName("CmdpSectionFallback");
  ktSharedMemory owner;
  owner.Create(file.c_str(), name.c_str(), 4096);
  ASSERT_NE(owner.View(), nullptr);
  const std::string mark = Marker();
  Put(owner.View(), 0, mark);
  ktSharedMemoryView viewer;
  viewer.Open(kReadWrite, name.c_str());
  ASSERT_NE(viewer.View(), nullptr);
  EXPECT_EQ(Get(viewer.View(), 0), mark);
  EXPECT_FALSE(std::ifstream(file).is_open());
}

}  // namespace
}  // namespace cmdp
