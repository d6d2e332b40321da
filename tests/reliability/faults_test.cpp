// Faults one at a time: a host that dies under its child, Release against a child that holds
// both mutexes, a child that writes random words into its header or over its mutexes' lock
// words, two holders letting go of one object at the same moment.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "channel/ktChannel.h"
#include "child/testchild_frames.h"
#include "controller/controller_fixture.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/clock.h"
#include "reliability/soak.h"
#include "support/probe.h"

namespace cmdp::test {
namespace {

namespace fs = std::filesystem;

// --- A host that dies --------------------------------------------------------------------------

// Run as a host: a controller with a running child, then "up" in the mark file, then nothing
// until it is killed (or, should the test fail to kill it, for a minute).
CMDP_TEST_HELPER(dying_host) {
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetChildPath(TestChildPath().c_str());
  if (!c->Run()) return 3;
  std::ofstream(EnvOr("CMDP_REL_MARK", "host.mark")) << "up\n";
  for (int i = 0; i < 600; ++i) platform::SleepMs(100);
  c->Release();
  return 0;
}

class HostDeath : public ControllerTest {};

TEST_F(HostDeath, TheChildLeavesWithinASecondAndTheNamesComeBackFresh) {
  const std::string mark = (fs::path(scratch) / "host.mark").string();
  platform::LaunchedProcess host{};
  ASSERT_TRUE(SpawnHelper("dying_host", {{"CMDP_TC_LOG", logPath}, {"CMDP_REL_MARK", mark}},
                          &host));
  const bool up = WaitUntil([&] { return fs::exists(mark); }, 10000);
  auto pids = ChildPids();
  if (!up || pids.size() != 1) {
    platform::ProcessTerminate(host.process, 9);
    platform::ProcessClose(host.process);
    FAIL() << "the host did not get its child up";
  }
  const uint32_t child = pids[0];
  wchar_t name[260];
  ASSERT_TRUE(platform::ProcessModuleBaseName(child, name, 260));

  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(platform::ProcessTerminate(host.process, 9));
  platform::ProcessWait(host.process, ScaledMs(5000), nullptr);
  platform::ProcessClose(host.process);
  // No longer running (a zombie that nobody reaps cannot be inspected either).
  ASSERT_TRUE(WaitUntil([&] { return !platform::ProcessModuleBaseName(child, name, 260); },
                        5000));
  const int64_t took = MsBetween(t0, Clock::now());
  EXPECT_LT(took, ScaledMs(1500));
#if defined(_WIN32)
  // The host's handle of the child's job closed with the host, and the job took the child.
  EXPECT_EQ(CountLines("exit"), 0);
#else
  EXPECT_EQ(CountLines("exit"), 1);  // it left by itself, saying so
#endif

  // The last holder of each object has gone: a host whose next child gets the same id builds
  // its channel from fresh objects, not from what the dead pair left.
  EXPECT_TRUE(WaitUntil([&] { return ChannelFiles(child).empty(); }, 2000))
      << ChannelFiles(child).size() << " files left";
  ktSharedMemory cmd;
  cmd.Create(nullptr, channel::CmdMemoryName(child).c_str(), channel::kCommandBlockSize);
  ASSERT_NE(cmd.View(), nullptr);
  EXPECT_EQ(static_cast<const channel::CommandBlock*>(cmd.View())->hostPid, 0u)
      << "the dead host's command block came back";
  ktNamedObject picMutex;
  picMutex.CreateNamedMutex(channel::PicMutexName(child).c_str());
  EXPECT_EQ(picMutex.WaitFor(0), platform::WaitResult::kSignaled);
  picMutex.Release();
  ktNamedObject resEvent;
  resEvent.CreateNamedEvent(channel::ResEventName(child).c_str());
  resEvent.Reset();
  EXPECT_EQ(resEvent.WaitFor(0), platform::WaitResult::kTimeout);
  ktSharedMemoryView pic;
  pic.Open(platform::kSectionRead, channel::PicMemoryName(child, 0).c_str());
  EXPECT_EQ(pic.View(), nullptr) << "the dead child's picture section is still there";

  Figure("host_death_child_gone_ms", static_cast<double>(took));
}

// --- Release bounds ----------------------------------------------------------------------------

class ReleaseBound : public ControllerTest {};

TEST_F(ReleaseBound, AgainstAChildHoldingBothMutexes) {
  // The child takes both mutexes 300 ms after the host has taken Run's acknowledgement, when
  // the worker is back in its waits for the result event, and then sets the event.
  ChildEnv({{"CMDP_TC_CLOCK_FROM_ACK", "11"}, {"CMDP_TC_HOLD_BOTH", "300"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return CountLines("holding") == 1; }, 5000));
  const uint32_t pid = ChildPids().back();
  // No command gets through: it runs out the command mutex's second, in which the woken worker
  // has long gone on to wait for the picture mutex.
  EXPECT_EQ(ctl->SetValue(1), 0);
  // The worker is now stuck in its wait for the picture mutex; a command in the wait for the
  // command mutex would be the host's thread, which Release needs.
  const int64_t took = ReleaseMs();
  // One picture-mutex wait of the worker (10 s), the destructor's steps, terminating the child;
  // at worst two more 10 s waits in the worker's teardown.
  EXPECT_LT(took, ScaledMs(32000));
  // What is left of that wait once SetValue's second has passed; less would mean the worker was
  // not in its picture-mutex wait, and the bound went untested (an idle Release takes a few ms).
  EXPECT_GT(took, 8000);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 3000));
  EXPECT_TRUE(ChannelFiles(pid).empty());
  Figure("release_holding_both_ms", static_cast<double>(took));
}

TEST_F(ReleaseBound, OrdinaryChildrenWithinASecond) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"idle", {}},
      {"streaming", {{"CMDP_TC_FRAMES", "100000000"}, {"CMDP_TC_FRAMES_ON", "start"}}},
      {"paused", {{"CMDP_TC_FRAMES", "100000000"}}},
  };
  for (const Case& c : cases) {
    ChildEnv(c.env);
    if (ctl == nullptr) {
      ctl = ktCmdProcess::Create();
      ctl->SetChildPath(TestChildPath().c_str());
      ctl->SetFrameCallback(&Recorder::OnFrame);
      ctl->SetStatusCallback(&Recorder::OnStatus);
    }
    ASSERT_TRUE(ctl->Run()) << c.name;
    if (std::string(c.name) == "paused") {
      ASSERT_TRUE(ctl->Pause());
    }
    const uint32_t pid = ChildPids().back();
    const int64_t took = ReleaseMs();
    EXPECT_LT(took, ScaledMs(1500)) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, 3000)) << c.name;
    Figure(std::string("release_") + c.name + "_ms", static_cast<double>(took));
  }
}

// --- A child that dies holding a mutex, seen first by a command's wait ---------------------------

class AbandonedMutex : public ControllerTest {};

TEST_F(AbandonedMutex, ACommandThatFindsItAbandonedLetsGoAndTheChildIsReplacedSoon) {
  // The child takes the picture mutex on Seek, wakes the host and dies: the command's wait for
  // the acknowledgement and the worker's pass race for the abandoned mutex. Whichever wins must
  // not keep it, or the other waits out its 10 s limit (twice, for the worker) before the child
  // is replaced.
  ChildEnv({{"CMDP_TC_DIE_HOLDING_ON", "pic:14"}});
  ASSERT_TRUE(ctl->Run());
  int64_t worst = 0;
  for (int i = 0; i < 6; ++i) {
    const int ready = Recorder::Get().CountStatus(STATUS_READY);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ctl->Seek(1, 0), 0);
    ASSERT_TRUE(WaitStatus(STATUS_READY, ready + 1, 30000)) << "round " << i;
    const int64_t took = MsBetween(t0, Clock::now());
    worst = std::max(worst, took);
    // Noticing the death (a pass or two), the teardown, and a new child's first second.
    EXPECT_LT(took, ScaledMs(5000)) << "round " << i;
  }
  Figure("abandoned_pic_replaced_worst_ms", static_cast<double>(worst));
}

// --- A hostile child ---------------------------------------------------------------------------

// Frames that the child published through the library, checked as they come: after the random
// period each child's frames 0, 1, 2, ... arrive whole and in order.
struct HostileFrames {
  static constexpr uint32_t kSize = 64;
  std::mutex lock;
  int64_t next = -1;  // -1: no good frame 0 seen since the last break
  size_t good = 0;    // good frames in the current run
  size_t breaks = 0;  // good runs broken by a frame that was not the next one
  static HostileFrames& Get() {
    static HostileFrames h;
    return h;
  }
  // The ring is filled, so the header's frameArg1 is the newest frame's: the bytes tell which
  // frame this is.
  static void OnFrame(const void* frame, int32_t, int32_t arg2, int32_t) {
    HostileFrames& h = Get();
    std::lock_guard<std::mutex> hold(h.lock);
    const auto* p = static_cast<const uint8_t*>(frame);
    const bool sized = arg2 == static_cast<int32_t>(kSize);
    // A frame delivered from a header the child scrambled may hold anything; the test child's
    // slots hold nothing that passes as its frame 0 before it has published one.
    if (sized && testchild::FrameIs(0, p, kSize)) {
      h.next = 1;
      h.good = 1;
      return;
    }
    if (h.next < 0) return;
    if (sized && testchild::FrameIs(static_cast<uint32_t>(h.next), p, kSize)) {
      ++h.next;
      ++h.good;
    } else {
      ++h.breaks;
      h.next = -1;
      h.good = 0;
    }
  }
};

class Hostile : public ControllerTest {};

TEST_F(Hostile, RandomHeaderWordsAreSurvivedAndTheFramesAfterThemArriveWhole) {
  const long hostileMs = Count("HOSTILE_MS", 3000);
  // Each hostile child may scramble for the whole period before a normal one takes over.
  const long hostileChildren = Count("HOSTILE_CHILDREN", 3);
  const size_t frames = 200;
  ChildEnv({{"CMDP_TC_HOSTILE", "random:" + std::to_string(hostileMs)},
            {"CMDP_TC_HOSTILE_CHILDREN", std::to_string(hostileChildren)},
            {"CMDP_TC_FRAMES", std::to_string(frames)},
            {"CMDP_TC_FRAME_SIZE", std::to_string(HostileFrames::kSize)},
            {"CMDP_TC_FRAMES_ON", "start"},
            {"CMDP_TC_FILL_RING", "1"}});
  ctl->SetFrameCallback(&HostileFrames::OnFrame);
  // A scrambled status may eat Run's acknowledgement (and then the child is replaced).
  ctl->Run();
  struct Op {
    const char* name;
    int32_t limitMs;
    std::function<void()> call;
  };
  const Op ops[] = {
      {"Probe", 1000, [&] { ctl->Probe(); }},
      {"SetValue", 100, [&] { ctl->SetValue(3); }},
      {"SetFlag", 100, [&] { ctl->SetFlag(true); }},
  };
  // What a command may take at most: the command mutex (1000 ms), the result event in 500 ms
  // steps (one more step than the limit holds), then looks at the header until the limit, the
  // last of which may wait the whole limit again for the picture mutex.
  auto boundMs = [](int32_t limitMs) {
    return static_cast<int64_t>(1000 + (limitMs / 500 + 1) * 500 + 2 * limitMs);
  };
  // Commands complete or run out their limits while the child scrambles its header.
  int64_t worstOverMs = -100000;
  size_t calls = 0;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(hostileMs);
  while (Clock::now() < until) {
    for (const Op& op : ops) {
      const Clock::time_point t0 = Clock::now();
      op.call();
      const int64_t took = MsBetween(t0, Clock::now());
      worstOverMs = std::max(worstOverMs, took - op.limitMs);
      EXPECT_LT(took, boundMs(op.limitMs) + static_cast<int64_t>(ScaledMs(500))) << op.name;
      ++calls;
    }
  }
  // The host is still in charge: a child (this one or a replacement) finishes its random
  // period and every frame it publishes then arrives whole and in order.
  EXPECT_TRUE(WaitUntil(
      [] {
        std::lock_guard<std::mutex> hold(HostileFrames::Get().lock);
        return HostileFrames::Get().good == frames;
      },
      static_cast<uint32_t>(hostileMs * hostileChildren) + 15000))
      << HostileFrames::Get().good << " good frames in the last run";
  EXPECT_FALSE(ctl->Probe());
  EXPECT_EQ(ctl->SetValue(5), 1);
  Figure("hostile_ms", static_cast<double>(hostileMs));
  Figure("hostile_commands", static_cast<double>(calls));
  Figure("hostile_worst_over_limit_ms", static_cast<double>(worstOverMs));
  Figure("hostile_children", static_cast<double>(ChildPids().size()));
  Figure("hostile_frames_after", static_cast<double>(HostileFrames::Get().good));
}

#if !defined(_WIN32)
// The child writes over the lock words of both channel mutexes (they lie in pages it maps) while
// frames stream and commands go: the host lives, its commands end within their limits, and once
// the child stops, frames and commands go through again. Windows keeps mutexes in the kernel.
TEST_F(Hostile, MutexWordsWrittenOverByTheChildAreSurvived) {
  const long hostileMs = Count("HOSTILE_MS", 1500);
  ChildEnv({{"CMDP_TC_HOSTILE", "mutex_words:" + std::to_string(hostileMs)},
            {"CMDP_TC_HOSTILE_CHILDREN", "1"},
            {"CMDP_TC_HOSTILE_AFTER_MS", "1500"},
            {"CMDP_TC_FRAMES", "100000000"},
            {"CMDP_TC_FRAMES_ON", "start"},
            {"CMDP_TC_FILL_RING", "1"}});
  ASSERT_TRUE(ctl->Run());
  ASSERT_TRUE(WaitUntil([&] { return CountLines("hostile") == 1; }, 5000));
  for (const LogLine& l : Log()) {
    if (l.kind == "hostile") {
      EXPECT_EQ(l.words.size(), 1u) << "the child found no mutex to write over";
    }
  }
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(hostileMs);
  size_t calls = 0;
  while (Clock::now() < until) {
    for (int32_t limitMs : {1000, 100}) {
      const Clock::time_point t0 = Clock::now();
      if (limitMs == 1000) {
        ctl->Probe();
      } else {
        ctl->SetValue(3);
      }
      // The command mutex's wait, then the acknowledgement's: the event's, and the picture
      // mutex's, which may start again just before the limit.
      EXPECT_LT(MsBetween(t0, Clock::now()), 1000 + 2 * limitMs + static_cast<int64_t>(ScaledMs(1000)))
          << limitMs;
      ++calls;
    }
  }
  // Meanwhile the worker took the picture mutex again and again, mostly as abandoned (and then
  // it reads nothing); once the child has stopped, frames come through it again.
  const size_t framesAfter = Recorder::Get().FrameCount();
  EXPECT_TRUE(WaitUntil([&] { return Recorder::Get().FrameCount() > framesAfter + 100; }, 15000));
  EXPECT_TRUE(WaitUntil([&] { return ctl->SetValue(5) == 1; }, 15000));
  EXPECT_FALSE(ctl->Probe());
  Figure("hostile_mutex_words_commands", static_cast<double>(calls));
  Figure("hostile_mutex_words_children", static_cast<double>(ChildPids().size()));
}
#endif

// --- Two holders letting go at once ------------------------------------------------------------

#if defined(__linux__)
TEST(SimultaneousClose, TwoHoldersClosingAtOnceLeaveNoFile) {
  const int rounds = static_cast<int>(Count("CLOSE_ROUNDS", 300));
  int left = 0;
  for (int i = 0; i < rounds && left == 0; ++i) {
    const std::string name = UniqueName("RelClose");
    ktSharedMemory a;
    ktSharedMemory b;
    a.Create(nullptr, name.c_str(), 4096);
    b.Create(nullptr, name.c_str(), 4096);
    ASSERT_NE(a.View(), nullptr);
    ASSERT_NE(b.View(), nullptr);
    std::atomic<int> ready{0};
    auto closeAtOnce = [&](ktSharedMemory* m) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      m->Close();
    };
    std::thread t1(closeAtOnce, &a);
    std::thread t2(closeAtOnce, &b);
    t1.join();
    t2.join();
    std::error_code ec;
    if (fs::exists("/dev/shm/cmdp." + name, ec)) ++left;
  }
  EXPECT_EQ(left, 0) << "a file outlived both holders";
}
#endif

}  // namespace
}  // namespace cmdp::test
