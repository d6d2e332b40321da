// Threads: created suspended, waited for with a limit, closed resumed or not.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform_fixture.h"

namespace cmdp::test {
namespace {

using platform::WaitResult;

// Passed to Body by pointer. sawItself leaves -1 as soon as the body starts, and runs goes up only
// at its end, so a test can tell not started, held and finished apart.
struct Shared {
  std::atomic<int> runs{0};
  std::atomic<int> sawItself{-1};
  // Not atomic: it has to be set before ThreadResume, because the body reads it first thing.
  platform::ThreadHandle self = nullptr;
  platform::EventHandle release = nullptr;  // the body waits for it when set
};

uint32_t Body(void* p) {
  auto* s = static_cast<Shared*>(p);
  s->sawItself = platform::ThreadIsCurrent(s->self) ? 1 : 0;
  if (s->release != nullptr) platform::EventWait(s->release, ScaledMs(30000));
  // The body's last use of the struct: once a test has seen this count, its stack copy may go.
  s->runs.fetch_add(1);
  return 0;
}

TEST(Thread, RunsOnlyOnceResumedAndIsWaitedForWithALimit) {
  Shared s;
  Event release(platform::EventCreate(nullptr, true, false));
  ASSERT_TRUE(release);
  s.release = release.get();
  platform::ThreadHandle t = platform::ThreadCreateSuspended(Body, &s);
  ASSERT_NE(t, nullptr);
  s.self = t;
  EXPECT_TRUE(platform::ThreadSetNormalPriority(t));
  EXPECT_FALSE(platform::ThreadIsCurrent(t));
  EXPECT_EQ(platform::ThreadWait(t, 100), WaitResult::kTimeout) << "suspended";
  EXPECT_EQ(s.sawItself.load(), -1) << "ran before its resume";

  ASSERT_TRUE(platform::ThreadResume(t));
  EXPECT_TRUE(WaitUntil([&] { return s.sawItself.load() != -1; }, 10000));
  EXPECT_EQ(s.sawItself.load(), 1) << "ThreadIsCurrent on its own thread";
  // The body is now between its two marks: sawItself is already 1 while runs is still 0.
  EXPECT_EQ(platform::ThreadWait(t, 50), WaitResult::kTimeout) << "still held by the event";
  EXPECT_EQ(s.runs.load(), 0);
  platform::EventSet(release.get());
  EXPECT_EQ(platform::ThreadWait(t, ScaledMs(10000)), WaitResult::kSignaled);
  EXPECT_EQ(s.runs.load(), 1);
  // An ended thread stays signaled, so a second wait succeeds even with a limit of 0.
  EXPECT_EQ(platform::ThreadWait(t, 0), WaitResult::kSignaled);
  platform::ThreadClose(t);
}

TEST(Thread, ClosedUnresumedItNeverRunsAndClosedRunningItFinishes) {
  auto* never = new Shared;  // leaked if the thread wrongly runs after the test
  platform::ThreadHandle t1 = platform::ThreadCreateSuspended(Body, never);
  ASSERT_NE(t1, nullptr);
  platform::ThreadClose(t1);
  // Passes only if sawItself stays -1 for the whole wait. With release left null, a body that did
  // run would not be held.
  EXPECT_FALSE(WaitUntil([&] { return never->sawItself.load() != -1; }, 200));
  delete never;

  Shared running;
  Event release(platform::EventCreate(nullptr, true, false));
  running.release = release.get();
  platform::ThreadHandle t2 = platform::ThreadCreateSuspended(Body, &running);
  ASSERT_NE(t2, nullptr);
  running.self = t2;
  ASSERT_TRUE(platform::ThreadResume(t2));
  // Seeing sawItself change proves the body is done with self, so closing that handle next cannot
  // disturb ThreadIsCurrent.
  ASSERT_TRUE(WaitUntil([&] { return running.sawItself.load() != -1; }, 10000));
  platform::ThreadClose(t2);  // while it still waits
  platform::EventSet(release.get());
  // The handle is closed and can't be waited on, so runs is what shows the finish.
  EXPECT_TRUE(WaitUntil([&] { return running.runs.load() == 1; }, 10000));
}

}  // namespace
}  // namespace cmdp::test
