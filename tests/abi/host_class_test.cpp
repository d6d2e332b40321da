// The exported class as a GCC-built host uses it (a MinGW host on Windows, any host on Linux),
// against the library as it ships: Release through a null controller, and a host class derived
// from ktCmdProcess, whose base part comes from the library (on Windows through the import
// library, vftable included).
//
// This file is a host: it sees the header with the library's names imported, as hosts do, not
// as the internal tests see it.
#undef CMDPROCESS_STATIC
#include "cmdProcess.h"

#include <gtest/gtest.h>

namespace {

// The call a host makes through a pointer that happens to be null. Kept out of line, and away
// from the undefined-behaviour sanitizer, which would stop at the call itself. The library is
// built with its release options, where a compiler may take `this` to be non-null.
#if defined(__GNUC__)
__attribute__((noinline, no_sanitize("undefined")))
#endif
void ReleaseThrough(ktCmdProcess* controller) {
  controller->Release();
}

TEST(Release, OnANullControllerDoesNothing) {
  ktCmdProcess* volatile none = nullptr;
  ReleaseThrough(none);
  ReleaseThrough(none);
}

// A host's stand-in for the controller.
class MockController : public ktCmdProcess {
 public:
  explicit MockController(int* ended) : ended_(ended) {}
  MockController(const MockController& other) : ktCmdProcess(other), ended_(other.ended_) {}
  ~MockController() override { ++*ended_; }
  bool Start() override { return true; }
  bool Probe() override { return false; }
  bool IsRunning() override { return true; }
  int32_t Open(const wchar_t*, int32_t value1, int32_t, int32_t value2, int32_t) override {
    return value1 + value2;
  }
  bool Run() override { return true; }
  bool Stop() override { return true; }
  bool Pause() override { return false; }
  int32_t SetFlag(bool flag) override { return flag ? 81 : 80; }
  int32_t SetValue(int32_t value) override { return 2 * value; }
  int32_t Seek(int32_t value, int32_t) override { return value + 1; }
  int32_t GetProgress() override { return 110; }
  int32_t GetState() override { return STATE_PAUSED; }
  void SetChildPath(const wchar_t*) override {}
  void SetFrameCallback(FrameCallback) override {}
  void SetStatusCallback(StatusCallback) override {}

 private:
  int* ended_;
};

TEST(HostClass, DerivedFromTheLibrarysClassIsCalledCopiedAndReleased) {
  int ended = 0;
  ktCmdProcess* c = new MockController(&ended);
  ktCmdProcess* volatile opaque = c;
  EXPECT_EQ(opaque->Open(L"p", 3, 0, 4, 0), 7);
  EXPECT_EQ(opaque->SetFlag(true), 81);
  EXPECT_EQ(opaque->Seek(9, 0), 10);
  EXPECT_EQ(opaque->GetState(), STATE_PAUSED);
  {
    MockController copy(*static_cast<MockController*>(c));
    ktCmdProcess* volatile other = &copy;
    EXPECT_EQ(other->SetValue(21), 42);
  }
  EXPECT_EQ(ended, 1);
  // The library's Release deletes the host's object through its virtual destructor.
  ReleaseThrough(opaque);
  EXPECT_EQ(ended, 2);
}

}  // namespace
