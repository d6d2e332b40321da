// Many child faults on one controller, and many controllers made and released with live
// children: each fault is followed by a new child that comes up, and afterwards the host holds
// no more descriptors, threads, memory, zombies or shared-memory files than before.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"
#include "reliability/soak.h"
#include "support/probe.h"

namespace cmdp::test {
namespace {

// Every frame a child publishes is checked as it arrives: frame k of a child is its k-th.
// A new child starts again at 0.
struct FrameChecker {
  static constexpr uint32_t kSize = 32;
  std::mutex lock;
  uint32_t next = 0;
  std::atomic<size_t> frames{0};
  size_t bad = 0;
  std::string firstBad;

  static FrameChecker& Get() {
    static FrameChecker c;
    return c;
  }
  static void OnFrame(const void* frame, int32_t arg1, int32_t arg2, int32_t) {
    FrameChecker& c = Get();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto* p = static_cast<const uint8_t*>(frame);
    if (arg1 == 0) c.next = 0;  // a new child
    const bool ok = arg2 == static_cast<int32_t>(kSize) && arg1 == static_cast<int32_t>(c.next) &&
                    testchild::FrameIs(c.next, p, kSize);
    if (!ok && c.bad++ == 0) {
      c.firstBad = "frame " + std::to_string(arg1) + " size " + std::to_string(arg2) +
                   " where " + std::to_string(c.next) + " was due";
    }
    c.next = static_cast<uint32_t>(arg1) + 1;
    c.frames.fetch_add(1);
  }
};

enum class Fault { kCrash, kHang, kExit, kDieHoldingPic, kDieHoldingCmd };
const char* Name(Fault f) {
  switch (f) {
    case Fault::kCrash: return "crash";
    case Fault::kHang: return "hang";
    case Fault::kExit: return "exit";
    case Fault::kDieHoldingPic: return "die holding the picture mutex";
    case Fault::kDieHoldingCmd: return "die holding the command mutex";
  }
  return "?";
}

class Cycles : public ControllerTest {
 protected:
  uint32_t CurrentChild() {
    auto pids = ChildPids();
    return pids.empty() ? 0 : pids.back();
  }
};

TEST_F(Cycles, MixedCrashesHangsAndExitsOnOneControllerLeakNothing) {
  const int cycles = static_cast<int>(Count("CYCLES", 20));
  // Each child streams frames and meets its end by the command the test chooses for it.
  ChildEnv({{"CMDP_TC_FRAMES", "100000000"},
            {"CMDP_TC_FRAME_SIZE", std::to_string(FrameChecker::kSize)},
            {"CMDP_TC_FRAMES_ON", "start"},
            {"CMDP_TC_FRAME_EVERY_MS", "5"},
            {"CMDP_TC_CRASH", "on_cmd:17"},                     // SetValue
            {"CMDP_TC_NO_ACK", "12"},                           // Pause
            {"CMDP_TC_EXIT_ON", "16"},                          // SetFlag
            {"CMDP_TC_DIE_HOLDING_ON", "pic:14,cmd:32"}});      // Seek, Probe
  ctl->SetFrameCallback(&FrameChecker::OnFrame);
  ASSERT_TRUE(ctl->Run());
  // A sanitizer's runtime and the first child's worker have their threads by now.
  ASSERT_TRUE(WaitUntil([] { return FrameChecker::Get().frames > 0; }, 5000));
  const Usage before = MeasureUsage();

  std::mt19937 rng(static_cast<uint32_t>(Count("SEED", 7)));
  std::set<uint32_t> pids;
  int64_t worstRecoveryMs = 0;
  int64_t sumRecoveryMs = 0;
  int counts[5] = {};
  for (int i = 0; i < cycles; ++i) {
    const uint32_t pid = CurrentChild();
    ASSERT_NE(pid, 0u);
    pids.insert(pid);
    const Fault fault = static_cast<Fault>(rng() % 5);
    ++counts[static_cast<int>(fault)];
    const int lost = Recorder::Get().CountStatus(STATUS_LOST);
    const int ready = Recorder::Get().CountStatus(STATUS_READY);
    const Clock::time_point t0 = Clock::now();
    switch (fault) {
      case Fault::kCrash: EXPECT_EQ(ctl->SetValue(i), 0); break;
      case Fault::kHang: EXPECT_FALSE(ctl->Pause()); break;  // the controller kills it
      case Fault::kExit: EXPECT_EQ(ctl->SetFlag(true), 0); break;
      case Fault::kDieHoldingPic: EXPECT_EQ(ctl->Seek(1, 0), 0); break;
      case Fault::kDieHoldingCmd: EXPECT_TRUE(ctl->Probe()); break;  // no answer
    }
    // A new child and its STATUS_READY, each time; a child that vanished is reported lost. One
    // that said it leaves and ended at once may be seen gone before its word is read: then it
    // is reported lost too (ChildLeaves shows the silent end of a child that waits for it).
    ASSERT_TRUE(WaitStatus(STATUS_READY, ready + 1, 15000)) << "cycle " << i << ": " << Name(fault);
    const int64_t took = MsBetween(t0, Clock::now());
    worstRecoveryMs = std::max(worstRecoveryMs, took);
    sumRecoveryMs += took;
    // STATUS_READY comes a second after the launch, whatever the child has done by then: its
    // first line may still be on its way on a loaded machine.
    EXPECT_TRUE(WaitUntil([&] { return CurrentChild() != pid; }, 5000)) << "cycle " << i;
    const int lostNow = Recorder::Get().CountStatus(STATUS_LOST);
    if (fault == Fault::kExit) {
      EXPECT_LE(lostNow - lost, 1) << "cycle " << i << ": " << Name(fault);
    } else {
      EXPECT_EQ(lostNow, lost + 1) << "cycle " << i << ": " << Name(fault);
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 5000)) << "cycle " << i;
    // The new child's first frames arrive.
    const size_t frames = FrameChecker::Get().frames;
    EXPECT_TRUE(WaitUntil([&] { return FrameChecker::Get().frames > frames; }, 5000));
    if (HasFatalFailure() || ::testing::Test::HasFailure()) break;
  }
  const uint32_t last = CurrentChild();

  // Every child but the current one is gone with its channel, and nothing grew.
  for (uint32_t pid : pids) {
    EXPECT_TRUE(ChannelFiles(pid).empty()) << "files of " << pid << " left";
  }
  EXPECT_TRUE(WaitUntil([] { return ZombieChildren() == 0; }, 3000)) << ZombieChildren();
  Usage after = MeasureUsage();
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = MeasureUsage();
        return after.descriptors <= before.descriptors + 2 && after.threads <= before.threads;
      },
      3000))
      << "before: " << Describe(before) << "; after: " << Describe(after);
  EXPECT_LE(after.rssKb, before.rssKb + RssMarginKb())
      << "before: " << Describe(before) << "; after: " << Describe(after);
  {
    std::lock_guard<std::mutex> hold(FrameChecker::Get().lock);
    EXPECT_EQ(FrameChecker::Get().bad, 0u) << FrameChecker::Get().firstBad;
  }

  EXPECT_LT(ReleaseMs(), ScaledMs(1500));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(last); }, 3000));
  EXPECT_TRUE(ChannelFiles(last).empty());
  EXPECT_EQ(ZombieChildren(), 0u);

  Figure("cycles", cycles);
  Figure("cycles_crash", counts[0]);
  Figure("cycles_hang", counts[1]);
  Figure("cycles_exit", counts[2]);
  Figure("cycles_die_holding_pic", counts[3]);
  Figure("cycles_die_holding_cmd", counts[4]);
  Figure("cycles_recovery_mean_ms", static_cast<double>(sumRecoveryMs) / std::max(cycles, 1));
  Figure("cycles_recovery_worst_ms", static_cast<double>(worstRecoveryMs));
  Figure("cycles_frames", static_cast<double>(FrameChecker::Get().frames.load()));
  Figure("cycles_bad_frames", static_cast<double>(FrameChecker::Get().bad));
  Figure("cycles_fd_growth", static_cast<double>(after.descriptors) - before.descriptors);
  Figure("cycles_thread_growth", static_cast<double>(after.threads) - before.threads);
  Figure("cycles_rss_growth_kb", static_cast<double>(after.rssKb) - before.rssKb);
}

TEST_F(Cycles, CreateAndReleaseWithLiveChildrenLeakNothing) {
  const int cycles = static_cast<int>(Count("CREATE_CYCLES", 10));
  ChildEnv({{"CMDP_TC_FRAMES", "100000000"},
            {"CMDP_TC_FRAME_SIZE", "4096"},
            {"CMDP_TC_FRAMES_ON", "start"}});
  ctl->Release();
  ctl = nullptr;
  Recorder::Get().SetFrameSize(0);
  std::set<uint32_t> pids;
  Usage before{};
  int64_t worstReleaseMs = 0;
  int64_t sumReleaseMs = 0;
  // One more than counted: the first cycle loads what stays loaded (the sanitizer's threads,
  // the runtime's pools) and sets the baseline.
  for (int i = 0; i <= cycles; ++i) {
    ktCmdProcess* c = ktCmdProcess::Create();
    ASSERT_NE(c, nullptr);
    c->SetChildPath(TestChildPath().c_str());
    c->SetFrameCallback(&Recorder::OnFrame);
    c->SetStatusCallback(&Recorder::OnStatus);
    const size_t frames = Recorder::Get().FrameCount();
    ASSERT_TRUE(c->Run()) << "cycle " << i;
    // Released while the child streams and the worker delivers.
    EXPECT_TRUE(WaitUntil([&] { return Recorder::Get().FrameCount() > frames + 3; }, 5000));
    const Clock::time_point t0 = Clock::now();
    c->Release();
    const int64_t took = MsBetween(t0, Clock::now());
    EXPECT_LT(took, ScaledMs(1500)) << "cycle " << i;
    auto all = ChildPids();
    for (uint32_t pid : all) {
      if (pids.insert(pid).second) {
        EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 3000)) << pid;
        EXPECT_TRUE(ChannelFiles(pid).empty()) << "files of " << pid << " left";
      }
    }
    if (i == 0) {
      before = MeasureUsage();
    } else {
      worstReleaseMs = std::max(worstReleaseMs, took);
      sumReleaseMs += took;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(pids.size(), static_cast<size_t>(cycles) + 1);
  EXPECT_EQ(ZombieChildren(), 0u);
  Usage after = MeasureUsage();
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = MeasureUsage();
        return after.descriptors <= before.descriptors && after.threads <= before.threads;
      },
      3000))
      << "before: " << Describe(before) << "; after: " << Describe(after);
  EXPECT_LE(after.rssKb, before.rssKb + RssMarginKb())
      << "before: " << Describe(before) << "; after: " << Describe(after);

  Figure("create_release_cycles", cycles);
  Figure("release_streaming_mean_ms", static_cast<double>(sumReleaseMs) / std::max(cycles, 1));
  Figure("release_streaming_worst_ms", static_cast<double>(worstReleaseMs));
  Figure("create_release_fd_growth", static_cast<double>(after.descriptors) - before.descriptors);
  Figure("create_release_thread_growth", static_cast<double>(after.threads) - before.threads);
  Figure("create_release_rss_growth_kb", static_cast<double>(after.rssKb) - before.rssKb);
}

}  // namespace
}  // namespace cmdp::test
