// Callbacks: a command issued from inside the frame callback runs out its limit (the worker holds
// the picture mutex, so the child cannot answer) and deadlocks nothing; callbacks turned off stop.
#include <atomic>
#include <string>

#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

class Callbacks : public ControllerTest {};

TEST_F(Callbacks, ACommandFromTheFrameCallbackTimesOutAndFramesGoOn) {
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"},
            {"CMDP_TC_FRAME_SIZE", "64"},
            {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  Recorder::Get().SetFrameSize(64);
  static std::atomic<int32_t> result{-1};
  static std::atomic<int64_t> took{-1};
  result = -1;
  took = -1;
  Recorder::Get().SetFrameHook([this](const FrameRecord& f) {
    if (!testchild::FrameIs(3, f.bytes.data(), f.bytes.size())) return;
    Clock::time_point t0 = Clock::now();
    result = ctl->SetFlag(true);
    took = MsBetween(t0, Clock::now());
  });
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return took.load() >= 0; }, 5000));
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(took.load(), 90);
  EXPECT_LT(took.load(), ScaledMs(1200));
  // The worker goes on delivering, and the child (which got the command) was not killed.
  size_t n = Recorder::Get().FrameCount();
  EXPECT_TRUE(WaitFrames(n + 10, 3000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_FALSE(ctl->Probe());
}

TEST_F(Callbacks, APauseFromTheFrameCallbackKillsTheChildWhichIsReplaced) {
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"},
            {"CMDP_TC_FRAME_SIZE", "64"},
            {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  Recorder::Get().SetFrameSize(64);
  static std::atomic<int> paused{-1};
  paused = -1;
  Recorder::Get().SetFrameHook([this](const FrameRecord& f) {
    if (testchild::FrameIs(3, f.bytes.data(), f.bytes.size()) && paused.load() < 0)
      paused = ctl->Pause() ? 1 : 0;
  });
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return paused.load() >= 0; }, 6000));
  EXPECT_EQ(paused.load(), 0);
  ASSERT_TRUE(WaitStatus(STATUS_LOST, 1, 4000));
  ASSERT_TRUE(WaitStatus(STATUS_READY, 2, 6000));
}

TEST_F(Callbacks, TurningCallbacksOffStopsThem) {
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"},
            {"CMDP_TC_FRAME_SIZE", "64"},
            {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  Recorder::Get().SetFrameSize(64);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(5, 4000));
  ctl->SetFrameCallback(nullptr);
  ctl->SetStatusCallback(nullptr);
  // A command round trip: any pass that had read the old pointer has finished by the time the
  // child has answered twice.
  EXPECT_FALSE(ctl->Probe());
  EXPECT_FALSE(ctl->Probe());
  size_t frames = Recorder::Get().FrameCount();
  size_t statuses = Recorder::Get().Statuses().size();
  EXPECT_FALSE(ctl->Probe());
  EXPECT_EQ(Recorder::Get().FrameCount(), frames);
  EXPECT_EQ(Recorder::Get().Statuses().size(), statuses);
}

}  // namespace
}  // namespace cmdp::test
