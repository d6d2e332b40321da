// ktNamedObject: waits without a handle, re-creation, sharing by name, recursion and abandonment.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "ipc/ktNamedObject.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp {
namespace {

using platform::WaitResult;
using test::ScaledMs;
using test::UniqueName;

// Tries the mutex `name` from a thread of its own, which owns nothing, and lets it go again.
WaitResult WaitFromOtherThread(const std::string& name, uint32_t timeoutMs) {
  return std::async(std::launch::async, [&] {
           ktNamedObject other;
           other.CreateNamedMutex(name.c_str());
           WaitResult r = other.WaitFor(timeoutMs);
           if (r == WaitResult::kSignaled || r == WaitResult::kAbandoned) other.Release();
           return r;
         })
      .get();
}

bool ExistsByName(bool isEvent, const std::string& name) {
  ktNamedObject probe;
  if (isEvent) {
    probe.OpenNamedEvent(name.c_str());
  } else {
    probe.OpenNamedMutex(name.c_str());
  }
  return probe.IsValid();
}

TEST(NamedObject, WithoutAHandleEverythingFailsAtOnce) {
  ktNamedObject never;
  const uint32_t limit = ScaledMs(10000);
  uint32_t start = platform::TickCount();
  EXPECT_FALSE(never.Wait(limit));
  EXPECT_EQ(never.WaitFor(limit), WaitResult::kFailed);
  // A tenth of the limit: a wait that slept for it would be far over.
  EXPECT_LT(platform::TickCount() - start, limit / 10);
  EXPECT_FALSE(never.Release());
  never.Set();
  never.Reset();
  never.Close();
  EXPECT_FALSE(never.IsValid());
  EXPECT_EQ(never.Name(), "");
}

// Re-creating under another name must let go of the first object: with nobody else holding it
// its name is gone, while a second holder keeps it alive and untouched by the wrapper.
TEST(NamedObject, RecreatingUnderAnotherNameClosesTheFirstHandle) {
  const struct {
    bool isEvent;
    bool keepFirst;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.isEvent ? "event" : "mutex") +
                 (c.keepFirst ? ", first held elsewhere" : ", first held by nobody"));
    const std::string first = UniqueName("CmdpFirst");
    const std::string second = UniqueName("CmdpSecond");
    auto create = [&](ktNamedObject& o, const std::string& name) {
      if (c.isEvent) {
        o.CreateNamedEvent(name.c_str());
      } else {
        o.CreateNamedMutex(name.c_str());
      }
    };

    ktNamedObject keeper;
    if (c.keepFirst) create(keeper, first);
    ktNamedObject o;
    create(o, first);
    ASSERT_TRUE(o.IsValid());
    create(o, second);
    ASSERT_TRUE(o.IsValid());
    EXPECT_EQ(o.Name(), second);
    EXPECT_EQ(ExistsByName(c.isEvent, first), c.keepFirst);
    EXPECT_TRUE(ExistsByName(c.isEvent, second));

    if (c.keepFirst && c.isEvent) {
      // Both events were created set; resetting through the wrapper reaches the second only.
      o.Reset();
      EXPECT_TRUE(keeper.Wait(0));
      EXPECT_FALSE(o.Wait(0));
    }
    if (c.keepFirst && !c.isEvent) {
      ASSERT_TRUE(o.Wait(0));
      EXPECT_EQ(WaitFromOtherThread(first, 0), WaitResult::kSignaled);
      EXPECT_TRUE(o.Release());
    }
  }
}

TEST(NamedObject, TwoEventWrappersUnderOneNameShareTheEvent) {
  const std::string name = UniqueName("CmdpSharedEvent");
  ktNamedObject a;
  a.CreateNamedEvent(name.c_str());
  a.Reset();
  ktNamedObject b;
  // The second creation opens the existing event and ignores "created set".
  b.CreateNamedEvent(name.c_str());
  ASSERT_TRUE(b.IsValid());
  EXPECT_FALSE(b.Wait(0));
  b.Set();
  EXPECT_TRUE(a.Wait(0));
  // Manual reset: it stays set for every waiter until someone resets it.
  EXPECT_TRUE(a.Wait(0));
  EXPECT_TRUE(b.Wait(0));
  a.Reset();
  EXPECT_FALSE(b.Wait(0));
}

TEST(NamedObject, SetWakesAWaiterOnAnotherThread) {
  const std::string name = UniqueName("CmdpWakeEvent");
  ktNamedObject ev;
  ev.CreateNamedEvent(name.c_str());
  ev.Reset();
  auto waiter = std::async(std::launch::async, [&] {
    ktNamedObject mine;
    mine.OpenNamedEvent(name.c_str());
    return mine.Wait(ScaledMs(10000));
  });
  ev.Set();
  EXPECT_TRUE(waiter.get());
}

TEST(NamedObject, MutexUnderOneNameIsOneMutexAndRecursive) {
  const std::string name = UniqueName("CmdpSharedMutex");
  ktNamedObject a;
  a.CreateNamedMutex(name.c_str());
  ASSERT_TRUE(a.IsValid());
  ASSERT_TRUE(a.Wait(0));
  // The owner takes it again without blocking; each acquisition needs its own release.
  ASSERT_TRUE(a.Wait(0));
  EXPECT_EQ(WaitFromOtherThread(name, 50), WaitResult::kTimeout);
  EXPECT_TRUE(a.Release());
  EXPECT_EQ(WaitFromOtherThread(name, 50), WaitResult::kTimeout);
  EXPECT_TRUE(a.Release());
  EXPECT_EQ(WaitFromOtherThread(name, ScaledMs(5000)), WaitResult::kSignaled);
}

// Holds the mutex named by CMDP_IPC_MUTEX, says so through the event CMDP_IPC_READY, and stays
// until it is killed.
CMDP_TEST_HELPER(ipc_hold_mutex) {
  ktNamedObject mutex;
  mutex.OpenNamedMutex(test::EnvOr("CMDP_IPC_MUTEX", "").c_str());
  ktNamedObject ready;
  ready.OpenNamedEvent(test::EnvOr("CMDP_IPC_READY", "").c_str());
  if (!mutex.IsValid() || !ready.IsValid()) return 2;
  if (!mutex.Wait(ScaledMs(10000))) return 3;
  ready.Set();
  // Bounded, so that a helper whose test died does not linger for ever.
  platform::SleepMs(ScaledMs(60000));
  return 0;
}

TEST(NamedObject, AbandonedMutexGivesFalseAndTheWaiterKeepsIt) {
  const std::string mutexName = UniqueName("CmdpAbandoned");
  const std::string readyName = UniqueName("CmdpHolderReady");
  ktNamedObject mutex;
  mutex.CreateNamedMutex(mutexName.c_str());
  ktNamedObject ready;
  ready.CreateNamedEvent(readyName.c_str());
  ready.Reset();
  ASSERT_TRUE(mutex.IsValid() && ready.IsValid());

  platform::LaunchedProcess holder;
  ASSERT_TRUE(test::SpawnHelper("ipc_hold_mutex",
                                {{"CMDP_IPC_MUTEX", mutexName}, {"CMDP_IPC_READY", readyName}},
                                &holder));
  bool held = ready.Wait(ScaledMs(20000));
  EXPECT_TRUE(platform::ProcessTerminate(holder.process, 9));
  EXPECT_EQ(platform::ProcessWait(holder.process, ScaledMs(20000), nullptr),
            WaitResult::kSignaled);
  platform::ProcessClose(holder.process);
  ASSERT_TRUE(held) << "the helper never took the mutex";

  EXPECT_FALSE(mutex.Wait(ScaledMs(10000)));
  // The failed wait took ownership: another thread cannot have it, this one takes it again as a
  // plain recursive acquisition.
  EXPECT_EQ(WaitFromOtherThread(mutexName, 50), WaitResult::kTimeout);
  EXPECT_EQ(mutex.WaitFor(0), WaitResult::kSignaled);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(WaitFromOtherThread(mutexName, 50), WaitResult::kTimeout);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(WaitFromOtherThread(mutexName, ScaledMs(5000)), WaitResult::kSignaled);
}

}  // namespace
}  // namespace cmdp
