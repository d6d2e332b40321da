// Frames and status: frames arrive in order, byte for byte, with the header's arguments;
// progress at most about twice a second; generation changes are followed; the ring drains with
// no frame callback; CHILD_FINISHED and the `stopping` flag.
#include <string>

#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

// The test child's frame k: byte j is (k * 131 + j) & 0xff, frameArg1 is k, frameArg2 the size.
void ExpectFrame(const FrameRecord& f, int32_t k, uint32_t size) {
  ASSERT_EQ(f.arg1, k);
  EXPECT_EQ(f.arg2, static_cast<int32_t>(size));
  ASSERT_EQ(f.bytes.size(), size);
  for (uint32_t j = 0; j < size; ++j) {
    if (f.bytes[j] != static_cast<uint8_t>((k * 131 + j) & 0xff)) {
      ADD_FAILURE() << "frame " << k << " differs at byte " << j;
      return;
    }
  }
}

class Frames : public ControllerTest {};

TEST_F(Frames, ArriveInOrderByteForByteWithTheirArguments) {
  constexpr int kFrames = 40;
  constexpr uint32_t kSize = 4099;  // not a multiple of anything the ring might like
  ChildEnv({{"CMDP_TC_FRAMES", std::to_string(kFrames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
            {"CMDP_TC_SLOTS", "3"}});
  Recorder::Get().SetFrameSize(kSize);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(kFrames, 10000));
  auto frames = Recorder::Get().Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) ExpectFrame(frames[k], k, kSize);
}

TEST_F(Frames, ProgressIsReportedAtMostTwiceASecond) {
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"}, {"CMDP_TC_FRAME_SIZE", "16"},
            {"CMDP_TC_FRAME_EVERY_MS", "5"}});
  Recorder::Get().SetFrameSize(16);
  ASSERT_TRUE(ctl->Run());
  Clock::time_point launched = Clock::now();
  auto progressReports = [] {
    std::vector<StatusRecord> out;
    for (const auto& s : Recorder::Get().Statuses()) {
      if (s.value >= 0) out.push_back(s);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return progressReports().size() >= 5; }, 6000));
  auto reports = progressReports();
  for (size_t i = 1; i < reports.size(); ++i) {
    // The controller's tick has millisecond steps; the test's clock is finer.
    EXPECT_GE(MsBetween(reports[i - 1].at, reports[i].at), 495) << "report " << i;
  }
  (void)launched;
  // The value reported is the child's progress; frames carry it too.
  EXPECT_GT(Recorder::Get().FrameCount(), 5u);
}

struct GenerationCase {
  const char* name;
  uint32_t generation;
};

class FrameGenerations : public ControllerTest,
                         public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(FrameGenerations, FramesAfterAGenerationChangeComeFromTheNewSection) {
  constexpr int kFrames = 12;
  constexpr uint32_t kSize = 256;
  ChildEnv({{"CMDP_TC_FRAMES", std::to_string(kFrames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
            {"CMDP_TC_GENERATION_SWITCH", "5:" + std::to_string(GetParam().generation)}});
  Recorder::Get().SetFrameSize(kSize);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(kFrames, 10000));
  auto frames = Recorder::Get().Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) ExpectFrame(frames[k], k, kSize);
}

INSTANTIATE_TEST_SUITE_P(Switch, FrameGenerations,
                         ::testing::Values(GenerationCase{"ToOne", 1}, GenerationCase{"ToTen", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frames, TheRingDrainsWithoutAFrameCallback) {
  // Five times the ring's size: the child can only finish when the controller keeps taking them.
  ChildEnv({{"CMDP_TC_FRAMES", "20"}, {"CMDP_TC_FRAME_SIZE", "64"}, {"CMDP_TC_SLOTS", "4"},
            {"CMDP_TC_FINISH", "1"}});
  ctl->SetFrameCallback(nullptr);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 1, 8000));
  EXPECT_EQ(Recorder::Get().FrameCount(), 0u);
}

TEST_F(Frames, FinishedIsReportedClearsProgressAndIsSilencedByStop) {
  ChildEnv({{"CMDP_TC_FRAMES", "5"}, {"CMDP_TC_FRAME_SIZE", "32"}, {"CMDP_TC_FINISH", "1"},
            {"CMDP_TC_PROGRESS", "70"}});
  Recorder::Get().SetFrameSize(32);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 1, 8000));
  EXPECT_EQ(ctl->GetProgress(), 0);
  // Still "running" after the child finished: Run sends nothing.
  size_t sent = Commands().size();
  EXPECT_TRUE(ctl->Run());
  EXPECT_EQ(Commands().size(), sent);

  // After Stop, a Run without an Open plays again, but the finish is not reported.
  EXPECT_TRUE(ctl->Stop());
  size_t framesBefore = Recorder::Get().FrameCount();
  EXPECT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(framesBefore + 5, 8000));
  // The finish follows the last frame; the child records when it has written it.
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    for (auto& l : Log()) n += l.kind == "finished" ? 1 : 0;
    return n >= 2;
  }, 4000));
  EXPECT_TRUE(WaitUntil([&] { return ctl->GetProgress() == 0; }, 2000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_FINISHED), 1);

  // An Open looks at the picture block and clears `stopping`; Pause makes the next Run go out
  // (state is still 1), and that play's finish is reported.
  EXPECT_EQ(ctl->Open(L"again", 0, 0, 0, 0), 1);
  EXPECT_TRUE(ctl->Pause());
  EXPECT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 2, 8000));
}

}  // namespace
}  // namespace cmdp::test
