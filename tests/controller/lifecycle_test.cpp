// The child leaves (CHILD_EXIT, a crash, death while holding a mutex) and is replaced; Release
// takes everything down in order and within its bounds; relaunches leak no descriptor and leave
// no child unreaped.
#include <filesystem>
#include <string>
#include <thread>

#include "controller/controller_fixture.h"
#include "platform/process.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

class ChildLeaves : public ControllerTest {};

TEST_F(ChildLeaves, ExitEndsTheWorkerSilentlyAndANewChildComesUp) {
  // The child leaves 300 ms after the host has taken Run's acknowledgement, and goes on running
  // for another second: a child seen gone before its CHILD_EXIT is read would be reported lost
  // instead, and which comes first is not defined when it ends at once. (A second is well inside
  // the grace the controller gives a leaving child.)
  ChildEnv({{"CMDP_TC_CLOCK_FROM_ACK", "11"},
            {"CMDP_TC_EXIT_AFTER_MS", "300"},
            {"CMDP_TC_LINGER_MS", "1000"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitStatus(STATUS_READY, 2, 6000));
  ASSERT_TRUE(WaitChildren(2, 5000));
  auto events = Recorder::Get().Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], STATUS_READY);
  EXPECT_EQ(events[1], STATUS_READY);  // no STATUS_LOST in between
  auto pids = ChildPids();
  ASSERT_GE(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  // The worker's end reset the state.
  EXPECT_EQ(ctl->GetState(), STATE_IDLE);
}

struct CrashCase {
  const char* name;
  std::map<std::string, std::string> env;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class ChildCrashes : public ControllerTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ChildCrashes, IsReportedLostAndReplaced) {
  ChildEnv(GetParam().env);
  Clock::time_point t0 = Clock::now();
  // A child that crashes at start is gone before its first second is over: ready is reported
  // all the same, then lost in the same pass, and Run's command goes unanswered. The others
  // answer Run and meet their end after it.
  const bool answersRun = GetParam().env.count("CMDP_TC_CLOCK_FROM_ACK") != 0;
  const bool ran = ctl->Run();
  if (answersRun) {
    EXPECT_TRUE(ran);
  }
  ASSERT_TRUE(WaitStatus(STATUS_LOST, 1, 8000));
  ASSERT_TRUE(WaitStatus(STATUS_READY, 2, 8000));
  auto events = Recorder::Get().Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], STATUS_READY);
  EXPECT_EQ(events[1], STATUS_LOST);
  EXPECT_EQ(events[2], STATUS_READY);
  auto statuses = Recorder::Get().Statuses();
  EXPECT_GT(MsBetween(t0, statuses[0].at), 1000);
  // A child that crashes before attaching leaves no id in the record; the others do.
  auto pids = ChildPids();
  if (GetParam().env.count("CMDP_TC_CRASH") != 0 && GetParam().env.at("CMDP_TC_CRASH") == "start") {
    EXPECT_GE(CountLines("crash"), 2);
  } else {
    ASSERT_TRUE(WaitChildren(2, 5000));
    pids = ChildPids();
    ASSERT_GE(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChildCrashes,
    ::testing::Values(CrashCase{"AtStart", {{"CMDP_TC_CRASH", "start"}}},
                      // 300 ms after the host has taken Run's acknowledgement.
                      CrashCase{"Later",
                                {{"CMDP_TC_CLOCK_FROM_ACK", "11"}, {"CMDP_TC_CRASH", "after_ms:300"}}},
                      CrashCase{"HoldingThePictureMutex",
                                {{"CMDP_TC_CLOCK_FROM_ACK", "11"}, {"CMDP_TC_DIE_HOLDING", "pic:300"}}},
                      CrashCase{"HoldingTheCommandMutex",
                                {{"CMDP_TC_CLOCK_FROM_ACK", "11"}, {"CMDP_TC_DIE_HOLDING", "cmd:300"}}}),
    [](const auto& info) { return std::string(info.param.name); });

class Shutdown : public ControllerTest {};

TEST_F(Shutdown, ReleaseOfAControllerThatNeverStartedReturnsAtOnce) {
  EXPECT_LT(ReleaseMs(), ScaledMs(100));
}

TEST_F(Shutdown, ReleaseStopsEverythingAndLeavesNothingBehind) {
#if defined(__linux__)
  // A sanitizer's runtime starts a thread of its own along with the process's first one: count
  // from after that.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
#endif
  ASSERT_TRUE(ctl->Run());
  auto pids = ChildPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(ProcessGone(pids[0]));
  int64_t took = ReleaseMs();
#if defined(__linux__)
  // Gone when Release returns: the host let go of the channel last, after the child had ended.
  // (A later sweep by any process would take away files whose holders all died; not waiting for
  // one keeps it from hiding a controller that lets go too early.)
  auto left = ChannelFiles(pids[0]);
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
#endif
  // Joining the watchdog (one 50 ms step), stopping the worker (a 100 ms event wait, a 30 ms
  // sleep, the 100 ms step of the destructor's loop), terminating the child.
  EXPECT_LT(took, ScaledMs(1500));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pids[0]); }, 2000));
#if defined(__linux__)
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 2000)) << ThreadCount();
#endif
  // The child was not told anything: it was terminated, not asked to leave.
  EXPECT_EQ(CountLines("exit"), 0);
}

struct MisbehavingCase {
  const char* name;
  std::map<std::string, std::string> env;
  uint32_t boundMs;
};
// Test names carry the case name; so does gtest's printout of the parameter.
void PrintTo(const MisbehavingCase& c, std::ostream* os) { *os << c.name; }

class ShutdownMisbehaving : public ControllerTest,
                            public ::testing::WithParamInterface<MisbehavingCase> {};

TEST_P(ShutdownMisbehaving, ReleaseIsBounded) {
  ChildEnv(GetParam().env);
  ctl->Run();
  // Let the supervision be in the middle of its work (relaunching, or waiting on the child).
  ASSERT_TRUE(WaitStatus(STATUS_READY, 1, 8000));
  if (GetParam().env.count("CMDP_TC_CRASH") == 0) {
    ASSERT_TRUE(WaitChildren(1, 5000));
  }
  auto pids = ChildPids();
  int64_t took = ReleaseMs();
  EXPECT_LT(took, ScaledMs(GetParam().boundMs));
  for (uint32_t pid : pids) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 2000)) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Children, ShutdownMisbehaving,
    ::testing::Values(
        // A child that crashes at once: the watchdog is waiting for a replacement's first second.
        MisbehavingCase{"CrashLoop", {{"CMDP_TC_CRASH", "start"}}, 3000},
        // A child that floods the ring with large frames.
        MisbehavingCase{"Flooding",
                        {{"CMDP_TC_FRAMES", "1000000"},
                         {"CMDP_TC_FRAME_SIZE", "65536"},
                         {"CMDP_TC_FRAMES_ON", "start"}},
                        2000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Handles and children across relaunches ----------------------------------------------------

class Relaunches : public ControllerTest {};

TEST_F(Relaunches, LeakNothingAndReapEachChildOnceReplaced) {
  // Each child leaves by itself 1.6 s after its start, well after its first second, and the
  // watchdog replaces it. Run only starts the watchdog; its own result races the first child's
  // leaving and is not what this test is about.
  ChildEnv({{"CMDP_TC_EXIT_AFTER_MS", "1600"}});
  ctl->Run();
  ASSERT_TRUE(WaitStatus(STATUS_READY, 2, 8000));
#if defined(__linux__)
  size_t fds = OpenDescriptors();
#endif
  ASSERT_TRUE(WaitStatus(STATUS_READY, 6, 20000));
#if defined(__linux__)
  // The same worker state as four children ago: same number of descriptors (a leak would add at
  // least one per child).
  EXPECT_LE(OpenDescriptors(), fds);
#endif
  // Every child but the current one is gone for good: not running, and on POSIX reaped.
  ASSERT_TRUE(WaitChildren(6, 5000));
  auto pids = ChildPids();
  ASSERT_GE(pids.size(), 6u);
  for (size_t i = 0; i + 1 < pids.size(); ++i) {
    wchar_t name[260];
    EXPECT_FALSE(platform::ProcessModuleBaseName(pids[i], name, 260)) << pids[i];
#if defined(__linux__)
    std::error_code ec;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[i]), ec)) << "zombie " << pids[i];
#endif
  }
}

}  // namespace
}  // namespace cmdp::test
