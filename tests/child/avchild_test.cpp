// The decoding child played through a fake host, which takes each frame only when the test says
// so, on a clip ffmpeg makes here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "child/child_run.h"
#include "child/fake_host.h"
#include "ktChildChannel.h"
#include "ktFrameConvention.h"
#include "platform/clock.h"
#include "support/test_support.h"

namespace cmdp::test {
namespace {

constexpr int kClipFrames = 12;

// A short H.264 clip with B-frames, made once for the run.
const std::string& Clip() {
  static const std::string path = [] {
    const std::string p = UniqueName("avchild_clip") + ".mp4";
    const std::string cmd = std::string("\"") + CMDP_FFMPEG_PATH +
                            "\" -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25"
                            " -frames:v " + std::to_string(kClipFrames) +
                            " -c:v libx264 -bf 3 -g 6 -pix_fmt yuv420p \"" + p + "\"";
    return std::system(cmd.c_str()) == 0 ? p : std::string();
  }();
  return path;
}

class AvChild : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (!Clip().empty()) std::remove(Clip().c_str());
  }
};

// A seek to the last frame: the end is reported only once the host has taken that frame, never
// while it waits in the ring (the controller hands its host an end found in the same pass as a
// frame before the frame, and a host that stops at the end would never get it).
TEST_F(AvChild, ReportsTheEndOnlyOnceTheLastFrameIsTaken) {
  ASSERT_FALSE(Clip().empty()) << "ffmpeg could not make the clip";
  ChildRun run;
  ASSERT_TRUE(run.StartChild(CMDP_AVCHILD_PATH));
  ASSERT_TRUE(run.Host().SendOpen(Clip(), -1, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_OPEN, ScaledMs(10000)));
  ASSERT_TRUE(run.Host().Send(CMD_SEEK, kClipFrames - 1));
  ASSERT_TRUE(run.Host().TakeAck(CMD_SEEK, ScaledMs(5000)));
  ASSERT_TRUE(run.Host().Send(CMD_RUN, 0));
  ASSERT_TRUE(run.Host().TakeAck(CMD_RUN, ScaledMs(5000)));
  ASSERT_TRUE(WaitUntil([&] { return run.Host().Header().pendingCount == 1; }, ScaledMs(10000)));
  // Nothing can make the child say the end before the frame is taken: the wait only gives a
  // child that would the time to.
  platform::SleepMs(300);
  EXPECT_EQ(run.Host().Header().status, 0) << "the end was reported with the last frame in the ring";
  FakeHost::Frame f;
  ASSERT_TRUE(run.Host().TakeFrame(&f, ScaledMs(5000)));
  uint32_t n = 0;
  ASSERT_TRUE(ktFrameNumber(f.data.data(), f.data.size(), f.arg1, f.arg2, &n));
  EXPECT_EQ(n, static_cast<uint32_t>(kClipFrames - 1));
  EXPECT_TRUE(run.Host().TakeAck(CHILD_FINISHED, ScaledMs(5000)));
  EXPECT_EQ(run.Host().Header().pendingCount, 0);
}

}  // namespace
}  // namespace cmdp::test
