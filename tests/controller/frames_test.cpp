// Frames and status: frames arrive in order, byte for byte, with the header's arguments;
// progress at most about twice a second; generation changes are followed; the ring drains with
// no frame callback; GetFrameSize inside the callback; CHILD_FINISHED and the `stopping` flag; a
// hostile picture header delivers nothing, reads nothing outside the section and does not make
// the worker spin.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"

namespace cmdp::test {
namespace {

// Frame k of the test child, byte for byte, with frameArg1 = progress = k and frameArg2 = the
// size. The header holds one set of arguments: a child that fills its ring may have moved them on
// to a later frame (at most `lead` frames later) by the time the controller delivers frame k.
void ExpectFrame(const FrameRecord& f, uint32_t k, uint32_t size, uint32_t lead) {
  ASSERT_EQ(f.bytes.size(), size);
  EXPECT_TRUE(testchild::FrameIs(k, f.bytes.data(), size)) << "frame " << k;
  EXPECT_EQ(f.arg2, static_cast<int32_t>(size));
  EXPECT_GE(f.arg1, static_cast<int32_t>(k));
  EXPECT_LE(f.arg1, static_cast<int32_t>(k + lead));
  EXPECT_EQ(f.progress, f.arg1);
}

class Frames : public ControllerTest {};

struct OrderCase {
  const char* name;
  bool fillRing;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class FrameOrder : public ControllerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(FrameOrder, FramesArriveInOrderByteForByteWithTheirArguments) {
  constexpr int kFrames = 40;
  constexpr uint32_t kSize = 4099;  // not a multiple of anything the ring might like
  constexpr uint32_t kSlots = 3;
  ChildEnv({{"CMDP_TC_FRAMES", std::to_string(kFrames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
            {"CMDP_TC_SLOTS", std::to_string(kSlots)},
            {"CMDP_TC_FILL_RING", GetParam().fillRing ? "1" : "0"}});
  Recorder::Get().SetFrameSize(kSize);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(kFrames, 10000));
  auto frames = Recorder::Get().Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k)
    ExpectFrame(frames[k], k, kSize, GetParam().fillRing ? kSlots : 0);
}

INSTANTIATE_TEST_SUITE_P(Ring, FrameOrder,
                         ::testing::Values(OrderCase{"OneAtATime", false},
                                           OrderCase{"FullRing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Large frames are read out of their slot without the picture mutex, while the child goes on
// writing the other slots. A child that fills a two-slot ring as fast as it can (copying under
// the mutex, or into the free slot without it) against a host that reads each frame slowly: in
// place, the slow reading is the host's read of the slot itself. Every frame arrives whole.
struct UnlockedCase {
  const char* name;
  bool inPlace;
  bool childCopiesUnlocked;
};
void PrintTo(const UnlockedCase& c, std::ostream* os) { *os << c.name; }

class FramesReadUnlocked : public ControllerTest,
                           public ::testing::WithParamInterface<UnlockedCase> {};

TEST_P(FramesReadUnlocked, AChildWritingFlatOutNeverTouchesTheSlotBeingRead) {
  constexpr int kFrames = 30;
  constexpr uint32_t kSize = (256u << 10) + 3;  // read without the mutex; not a round size
  constexpr uint32_t kSlots = 2;                 // the one being read and the one being written
  ChildEnv({{"CMDP_TC_FRAMES", std::to_string(kFrames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(kSize)},
            {"CMDP_TC_SLOTS", std::to_string(kSlots)},
            {"CMDP_TC_FILL_RING", "1"},
            {"CMDP_TC_COPY_OUTSIDE_LOCK", GetParam().childCopiesUnlocked ? "1" : "0"}});
  Recorder::Get().SetFrameSize(kSize);
  Recorder::Get().SetSlowCopy(16u << 10, std::chrono::microseconds(200));
  ctl->SetFrameInPlace(GetParam().inPlace);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(kFrames, 30000));
  auto frames = Recorder::Get().Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) ExpectFrame(frames[k], k, kSize, kSlots);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, FramesReadUnlocked,
    ::testing::Values(UnlockedCase{"CopiedChildLocked", false, false},
                      UnlockedCase{"CopiedChildUnlocked", false, true},
                      UnlockedCase{"InPlaceChildLocked", true, false},
                      UnlockedCase{"InPlaceChildUnlocked", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// In place, the frame callback runs without the picture mutex: a command it issues is
// acknowledged (by default it runs out its limit, see the callback tests), and frames go on.
TEST_F(Frames, InPlaceACommandFromTheFrameCallbackIsAcknowledged) {
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"},
            {"CMDP_TC_FRAME_SIZE", "64"},
            {"CMDP_TC_FRAME_EVERY_MS", "10"}});
  Recorder::Get().SetFrameSize(64);
  static std::atomic<int32_t> flag{-1};
  static std::atomic<int> paused{-1};
  flag = -1;
  paused = -1;
  Recorder::Get().SetFrameHook([this](const FrameRecord& f) {
    if (!testchild::FrameIs(3, f.bytes.data(), f.bytes.size()) || paused.load() >= 0) return;
    flag = ctl->SetFlag(true);
    paused = ctl->Pause() ? 1 : 0;
  });
  ctl->SetFrameInPlace(true);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return paused.load() >= 0; }, ScaledMs(6000)));
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(paused.load(), 1);
  EXPECT_EQ(ctl->GetState(), STATE_PAUSED);
  // Run again: the same child goes on with its frames.
  const size_t n = Recorder::Get().FrameCount();
  ASSERT_TRUE(ctl->Run());
  EXPECT_TRUE(WaitFrames(n + 5, 5000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
  EXPECT_EQ(CountLines("start"), 1);
}

TEST_F(Frames, ProgressIsReportedEveryHalfSecondAndNoMoreOften) {
  // A frame every 5 ms keeps every pass busy, so progress is due at every chance it gets.
  ChildEnv({{"CMDP_TC_FRAMES", "1000000"},
            {"CMDP_TC_FRAME_SIZE", "16"},
            {"CMDP_TC_FRAME_EVERY_MS", "5"}});
  Recorder::Get().SetFrameSize(16);
  ASSERT_TRUE(ctl->Run());
  auto progressReports = [] {
    std::vector<StatusRecord> out;
    for (const auto& s : Recorder::Get().Statuses()) {
      if (s.value >= 0) out.push_back(s);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return progressReports().size() >= 6; }, 8000));
  auto reports = progressReports();
  for (size_t i = 1; i < reports.size(); ++i) {
    int64_t gap = MsBetween(reports[i - 1].at, reports[i].at);
    // The controller's tick has millisecond steps; the test's clock is finer.
    EXPECT_GE(gap, 495) << "report " << i;
    // Due at every pass after 500 ms; a pass comes every few ms here, so a late report is a
    // worker that missed its chances (the bound leaves room for a loaded machine).
    EXPECT_LE(gap, 500 + ScaledMs(1000)) << "report " << i;
    // The value is the child's progress, the number of its latest frame.
    EXPECT_GE(reports[i].value, reports[i - 1].value);
  }
  EXPECT_GT(reports.back().value, reports[1].value);
}

struct GenerationCase {
  const char* name;
  uint32_t generation;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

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
  for (int k = 0; k < kFrames; ++k) ExpectFrame(frames[k], k, kSize, 0);
}

INSTANTIATE_TEST_SUITE_P(Switch, FrameGenerations,
                         ::testing::Values(GenerationCase{"ToOne", 1}, GenerationCase{"ToTen", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frames, GetFrameSizeSaysWhatTheCallbackHoldsWhateverTheArgumentsClaim) {
  // Arguments that claim a picture of 2 GiB, and a size that changes with the generation.
  ChildEnv({{"CMDP_TC_FRAMES", "6"},
            {"CMDP_TC_FRAME_SIZE", "100"},
            {"CMDP_TC_FRAME_ARGS", "32768:16384"},
            {"CMDP_TC_GENERATION_SWITCH", "3:2:300"}});
  ktCmdProcess* other = ktCmdProcess::Create();
  ASSERT_NE(other, nullptr);
  std::mutex lock;
  std::vector<int32_t> sizes;
  std::vector<int32_t> otherSizes;
  Recorder::Get().SetFrameHook([&](const FrameRecord&) {
    const int32_t mine = ctl->GetFrameSize();
    const int32_t theirs = other->GetFrameSize();
    std::lock_guard<std::mutex> hold(lock);
    sizes.push_back(mine);
    otherSizes.push_back(theirs);
  });
  EXPECT_EQ(ctl->GetFrameSize(), 0);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitFrames(6, 10000));
  // Another thread than the one delivering, during delivery or not, is told nothing.
  EXPECT_EQ(ctl->GetFrameSize(), 0);
  for (const FrameRecord& f : Recorder::Get().Frames()) {
    EXPECT_EQ(f.arg1, 32768);
    EXPECT_EQ(f.arg2, 16384);
  }
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(sizes, (std::vector<int32_t>{100, 100, 100, 300, 300, 300}));
  EXPECT_EQ(otherSizes, std::vector<int32_t>(6, 0));
  other->Release();
}

TEST_F(Frames, TheRingDrainsWithoutAFrameCallback) {
  // Five times the ring's size: the child can only finish when the controller keeps taking them.
  ChildEnv({{"CMDP_TC_FRAMES", "20"},
            {"CMDP_TC_FRAME_SIZE", "64"},
            {"CMDP_TC_SLOTS", "4"},
            {"CMDP_TC_FILL_RING", "1"},
            {"CMDP_TC_FINISH", "1"}});
  ctl->SetFrameCallback(nullptr);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 1, 8000));
  EXPECT_EQ(Recorder::Get().FrameCount(), 0u);
}

TEST_F(Frames, FinishedIsReportedClearsProgressAndIsSilencedByStop) {
  // Progress is the frame number: 4 with the last frame, until the finish clears it.
  ChildEnv({{"CMDP_TC_FRAMES", "5"}, {"CMDP_TC_FRAME_SIZE", "32"}, {"CMDP_TC_FINISH", "1"}});
  Recorder::Get().SetFrameSize(32);
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 1, 8000));
  // The worker clears progress once the status callback has returned, so a moment after it.
  EXPECT_TRUE(WaitUntil([&] { return ctl->GetProgress() == 0; }, 2000));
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
  ASSERT_TRUE(WaitUntil([&] { return CountLines("finished") >= 2; }, 4000));
  EXPECT_TRUE(WaitUntil([&] { return ctl->GetProgress() == 0; }, 2000));
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_FINISHED), 1);

  // An Open looks at the picture block and clears `stopping`; Pause makes the next Run go out
  // (state is still 1), Seek rewinds, and that play's finish is reported.
  EXPECT_EQ(ctl->Open(L"again", 0, 0, 0, 0), 1);
  EXPECT_TRUE(ctl->Pause());
  EXPECT_EQ(ctl->Seek(0, 0), 1);
  EXPECT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_FINISHED, 2, 8000));
}

// --- A hostile picture header -----------------------------------------------------------------

struct HostileCase {
  const char* name;
  const char* mode;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeader : public ControllerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileHeader, DeliversNothingReadsNothingOutsideAndDoesNotSpin) {
  ChildEnv({{"CMDP_TC_HOSTILE", GetParam().mode}});
  Recorder::Get().SetFrameSize(0);
  ASSERT_TRUE(ctl->Run());
  // The child writes its header once it has run: give the worker a while with it.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("hostile") == 1; }, 3000));
  double cpu0 = ProcessCpuMs();
  Clock::time_point t0 = Clock::now();
  // Commands still go through: the worker is neither stuck nor holding the picture mutex.
  EXPECT_FALSE(ctl->Probe());
  EXPECT_EQ(ctl->SetValue(1), 1);
  ASSERT_TRUE(WaitUntil([&] { return MsBetween(t0, Clock::now()) >= 1000; }, 5000));
  double cpu = ProcessCpuMs() - cpu0;
  double wall = static_cast<double>(MsBetween(t0, Clock::now()));
  // A worker that spins burns a whole core; one that sleeps 30 ms a pass burns a little.
  EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " ms in " << wall << " ms";
  EXPECT_EQ(Recorder::Get().FrameCount(), 0u);
  EXPECT_EQ(Recorder::Get().CountStatus(STATUS_LOST), 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, HostileHeader,
                         ::testing::Values(HostileCase{"FrameSizeTooBig", "frame_size_too_big"},
                                           HostileCase{"SlotCountTooBig", "slot_count_too_big"},
                                           HostileCase{"ZeroSlots", "zero_slots"},
                                           HostileCase{"ReadIndexOutside", "read_index_out"},
                                           HostileCase{"NegativePending", "negative_pending"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cmdp::test
