// A frame buffer that cannot be allocated drops that frame, and the host goes on.
//
// The allocation is made to fail by replacing the global operator new in this test binary. On
// ELF systems the shared library's calls bind to the executable's definitions, so the library's
// frame buffer allocation comes here; a Windows DLL keeps its own runtime, so there the case is
// skipped.
#include <atomic>
#include <cstdlib>
#include <new>

#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"

#if !defined(_WIN32)
namespace {

// Allocations of exactly this many bytes fail while `failuresLeft` is above 0.
std::atomic<size_t> failSize{0};
std::atomic<int> failuresLeft{0};

void* Allocate(size_t n) {
  if (n != 0 && n == failSize.load(std::memory_order_relaxed)) {
    int left = failuresLeft.load();
    while (left > 0 && !failuresLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return nullptr;
  }
  return std::malloc(n != 0 ? n : 1);
}

}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace cmdp::test {
namespace {

class FrameBufferAllocation : public ControllerTest {};

TEST_F(FrameBufferAllocation, AFrameThatCannotBeStoredIsDroppedAndTheNextOneArrives) {
#if defined(_WIN32)
  GTEST_SKIP() << "the library's allocations cannot be made to fail from outside a DLL";
#else
  // An odd size that nothing else in this process asks for.
  constexpr uint32_t kSize = 70001;
  constexpr int kFrames = 8;
  constexpr int kDropped = 3;
  ChildEnv({{"CMDP_TC_FRAMES", std::to_string(kFrames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
            {"CMDP_TC_SLOTS", "2"},
            {"CMDP_TC_FINISH", "1"}});
  Recorder::Get().SetFrameSize(kSize);
  failSize = kSize;
  failuresLeft = kDropped;
  ASSERT_TRUE(ctl->Run());
  // The dropped frames were consumed (the child could finish, its ring of two drained) and the
  // others arrive in order, from the first one whose buffer could be had.
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 1, 10000));
  ASSERT_TRUE(WaitFrames(kFrames - kDropped, 2000));
  auto frames = Recorder::Get().Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames - kDropped));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(testchild::FrameIs(kDropped + uint32_t(i), frames[i].bytes.data(), kSize))
        << "frame " << i << " has arguments " << frames[i].arg1 << ", progress "
        << frames[i].progress;
  }
  EXPECT_EQ(failuresLeft.load(), 0);
  failSize = 0;
#endif
}

}  // namespace
}  // namespace cmdp::test
