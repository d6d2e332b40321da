// Events and mutexes: state, sharing by name, kinds, recursion, abandonment, and how promptly
// waits end, within a process and across two.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/section.h"
#include "platform_fixture.h"

namespace cmdp::test {
namespace {

using platform::kInfinite;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `fn` on a thread of its own (which owns no mutex) and returns its result.
template <typename F>
auto OnOtherThread(F fn) {
  return std::async(std::launch::async, fn).get();
}

TEST(Event, StateIsKeptAndSharedByNameAndTheFlagsOfALaterCreateAreIgnored) {
  const std::string name = UniqueName("CmdpEvState");
  Event a(platform::EventCreate(name.c_str(), true, true));
  ASSERT_TRUE(a);
  EXPECT_EQ(platform::EventWait(a.get(), 0), WaitResult::kSignaled);
  EXPECT_EQ(platform::EventWait(a.get(), 0), WaitResult::kSignaled) << "manual reset stays set";

  Event b(platform::EventCreate(name.c_str(), true, false));  // opens the set one
  ASSERT_TRUE(b);
  EXPECT_EQ(platform::EventWait(b.get(), 0), WaitResult::kSignaled);
  ASSERT_TRUE(platform::EventReset(b.get()));
  EXPECT_EQ(platform::EventWait(a.get(), 0), WaitResult::kTimeout);

  Event c(platform::EventOpen(name.c_str()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(platform::EventSet(c.get()));
  EXPECT_EQ(platform::EventWait(a.get(), 0), WaitResult::kSignaled);

  // Unnamed events are private: two of them are two objects.
  Event p(platform::EventCreate(nullptr, true, false));
  Event q(platform::EventCreate(nullptr, true, false));
  ASSERT_TRUE(p && q);
  platform::EventSet(p.get());
  EXPECT_EQ(platform::EventWait(q.get(), 0), WaitResult::kTimeout);

  // An auto-reset event lets one wait through per set.
  Event once(platform::EventCreate(nullptr, false, true));
  ASSERT_TRUE(once);
  EXPECT_EQ(platform::EventWait(once.get(), 0), WaitResult::kSignaled);
  EXPECT_EQ(platform::EventWait(once.get(), 0), WaitResult::kTimeout);
  platform::EventSet(once.get());
  EXPECT_EQ(platform::EventWait(once.get(), 10), WaitResult::kSignaled);
  EXPECT_EQ(platform::EventWait(once.get(), 10), WaitResult::kTimeout);

  EXPECT_EQ(platform::EventWait(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(platform::EventSet(nullptr));
}

// One namespace for all kinds, as on Windows; and two names never meet in one object, however
// their characters are spelled underneath.
TEST(NamedObjects, AreFoundOnlyUnderTheirOwnNameAndKind) {
  const std::string base = UniqueName("CmdpKinds");
  const std::string eventName = base + " ev";
  const std::string mutexName = base + "_mx";
  Event ev(platform::EventCreate(eventName.c_str(), true, true));
  Mutex mx(platform::MutexCreate(mutexName.c_str(), false));
  ASSERT_TRUE(ev && mx);

  Event none(platform::EventOpen(UniqueName("CmdpNobody").c_str()));
  EXPECT_FALSE(none);
  Event escaped(platform::EventOpen((base + "%20ev").c_str()));
  EXPECT_FALSE(escaped) << "\"a b\" and \"a%20b\" must be different objects";
  Event mutexAsEvent(platform::EventOpen(mutexName.c_str()));
  EXPECT_FALSE(mutexAsEvent);
  Mutex eventAsMutex(platform::MutexOpen(eventName.c_str()));
  EXPECT_FALSE(eventAsMutex);
  Mutex eventAsNewMutex(platform::MutexCreate(eventName.c_str(), false));
  EXPECT_FALSE(eventAsNewMutex);
  Section eventAsSection(platform::SectionOpen(platform::kSectionRead, eventName.c_str()));
  EXPECT_FALSE(eventAsSection);
}

TEST(Event, AWaitEndsAtItsLimitAndNotBefore) {
  Event ev(platform::EventCreate(UniqueName("CmdpEvLimit").c_str(), true, false));
  ASSERT_TRUE(ev);
  auto start = Clock::now();
  EXPECT_EQ(platform::EventWait(ev.get(), 0), WaitResult::kTimeout);
  EXPECT_LT(MsSince(start), ScaledMs(50)) << "a zero limit polls";
  for (uint32_t limit : {30u, 200u}) {
    SCOPED_TRACE(limit);
    start = Clock::now();
    EXPECT_EQ(platform::EventWait(ev.get(), limit), WaitResult::kTimeout);
    int64_t took = MsSince(start);
    EXPECT_GE(took, static_cast<int64_t>(limit) - 2);
    EXPECT_LT(took, static_cast<int64_t>(limit + ScaledMs(150)));
  }
}

TEST(Event, ASetWakesEveryWaiterOfTheProcessPromptly) {
  Event ev(platform::EventCreate(UniqueName("CmdpEvWake").c_str(), true, false));
  ASSERT_TRUE(ev);
  std::atomic<int> woken{0};
  std::atomic<int64_t> latestWakeMs{0};
  std::atomic<int64_t> setAtMs{-1};
  const auto origin = Clock::now();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (platform::EventWait(ev.get(), ScaledMs(20000)) == WaitResult::kSignaled) {
        int64_t at = MsSince(origin);
        int64_t prev = latestWakeMs.load();
        while (prev < at && !latestWakeMs.compare_exchange_weak(prev, at)) {
        }
        woken.fetch_add(1);
      }
    });
  }
  // Not woken by anything but the set; give the waiters time to go to sleep on it.
  EXPECT_FALSE(WaitUntil([&] { return woken.load() > 0; }, 100));
  setAtMs = MsSince(origin);
  platform::EventSet(ev.get());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(latestWakeMs.load() - setAtMs.load(), static_cast<int64_t>(ScaledMs(100)));
}

CMDP_TEST_HELPER(event_pong) {
  Event ping(platform::EventOpen(EnvOr("PING", "").c_str()));
  Event pong(platform::EventOpen(EnvOr("PONG", "").c_str()));
  if (!ping || !pong) return 2;
  int rounds = std::stoi(EnvOr("ROUNDS", "0"));
  for (int i = 0; i < rounds; ++i) {
    if (platform::EventWait(ping.get(), ScaledMs(30000)) != WaitResult::kSignaled) return 3;
    platform::EventReset(ping.get());
    platform::EventSet(pong.get());
  }
  return 0;
}

// A set in one process wakes the waiter in the other within a few milliseconds, round after
// round: a lost wake-up would stall a round for the helper's whole limit.
TEST(Event, ASetInOneProcessWakesTheWaiterInAnotherPromptly) {
  const std::string pingName = UniqueName("CmdpPing");
  const std::string pongName = UniqueName("CmdpPong");
  Event ping(platform::EventCreate(pingName.c_str(), true, false));
  Event pong(platform::EventCreate(pongName.c_str(), true, false));
  ASSERT_TRUE(ping && pong);
  const int rounds = 7;
  ChildProcess helper("event_pong", {{"PING", pingName}, {"PONG", pongName},
                               {"ROUNDS", std::to_string(rounds)}});
  ASSERT_TRUE(helper.ok());
  std::vector<int64_t> trips;
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(platform::EventWait(pong.get(), 0), WaitResult::kTimeout) << "pong before ping";
    auto start = Clock::now();
    platform::EventSet(ping.get());
    ASSERT_EQ(platform::EventWait(pong.get(), ScaledMs(10000)), WaitResult::kSignaled) << i;
    trips.push_back(MsSince(start));
    platform::EventReset(pong.get());
  }
  EXPECT_EQ(helper.Join(), 0);
  std::sort(trips.begin(), trips.end());
  // Two wake-ups per round trip. Every one is bounded; the typical one is quick.
  EXPECT_LT(trips.back(), static_cast<int64_t>(ScaledMs(300)));
  EXPECT_LT(trips[trips.size() / 2], static_cast<int64_t>(ScaledMs(40)));
}

TEST(Mutex, IsRecursiveOwnedByOneThreadAndReleasedOnlyByIt) {
  const std::string name = UniqueName("CmdpMxRec");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  ASSERT_TRUE(mx);
  Mutex same(platform::MutexOpen(name.c_str()));
  ASSERT_TRUE(same);
  auto tryFromOther = [&] {
    return OnOtherThread([&] {
      WaitResult r = platform::MutexWait(same.get(), 0);
      if (r == WaitResult::kSignaled || r == WaitResult::kAbandoned) platform::MutexRelease(same.get());
      return r;
    });
  };

  EXPECT_FALSE(platform::MutexRelease(mx.get())) << "nobody owns it yet";
  ASSERT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled);
  ASSERT_EQ(platform::MutexWait(same.get(), kInfinite), WaitResult::kSignaled) << "recursion";
  EXPECT_EQ(tryFromOther(), WaitResult::kTimeout);
  EXPECT_FALSE(OnOtherThread([&] { return platform::MutexRelease(mx.get()); }));
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
  EXPECT_EQ(tryFromOther(), WaitResult::kTimeout) << "one acquisition still held";
  EXPECT_TRUE(platform::MutexRelease(same.get()));
  EXPECT_FALSE(platform::MutexRelease(mx.get()));
  EXPECT_EQ(tryFromOther(), WaitResult::kSignaled);

  // A timed wait for a mutex another thread holds ends at its limit.
  Mutex owned(platform::MutexCreate(UniqueName("CmdpMxOwned").c_str(), true));
  ASSERT_TRUE(owned);
  auto start = Clock::now();
  WaitResult r = OnOtherThread([&] { return platform::MutexWait(owned.get(), 100); });
  int64_t took = MsSince(start);
  EXPECT_EQ(r, WaitResult::kTimeout) << "created owned by its creator";
  EXPECT_GE(took, 98);
  EXPECT_LT(took, static_cast<int64_t>(100 + ScaledMs(250)));
  EXPECT_TRUE(platform::MutexRelease(owned.get()));

  // The initial-owner flag counts only for whoever makes the mutex: a second create of the same
  // name while another thread holds it neither waits for it nor takes it.
  const std::string heldName = UniqueName("CmdpMxHeld");
  Mutex held(platform::MutexCreate(heldName.c_str(), false));
  ASSERT_TRUE(held);
  std::promise<void> taken, done;
  std::thread holder([&] {
    platform::MutexWait(held.get(), kInfinite);
    taken.set_value();
    done.get_future().wait();
    platform::MutexRelease(held.get());
  });
  taken.get_future().wait();
  start = Clock::now();
  Mutex second(platform::MutexCreate(heldName.c_str(), true));
  EXPECT_LT(MsSince(start), static_cast<int64_t>(ScaledMs(500))) << "did not wait for the holder";
  EXPECT_TRUE(second);
  EXPECT_FALSE(platform::MutexRelease(second.get())) << "the second create does not own it";
  done.set_value();
  holder.join();
}

TEST(Mutex, AThreadThatEndsHoldingItLeavesItAbandonedToTheNextOwner) {
  Mutex mx(platform::MutexCreate(UniqueName("CmdpMxThr").c_str(), false));
  ASSERT_TRUE(mx);
  std::thread([&] { ASSERT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled); }).join();
  EXPECT_EQ(platform::MutexWait(mx.get(), ScaledMs(5000)), WaitResult::kAbandoned);
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled) << "abandoned once only";
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
}

CMDP_TEST_HELPER(mutex_holder) {
  Mutex mx(platform::MutexOpen(EnvOr("MUTEX", "").c_str()));
  if (!mx || platform::MutexWait(mx.get(), ScaledMs(10000)) != WaitResult::kSignaled) return 2;
  if (!SignalNamed("READY")) return 3;
  AwaitNamed("NEVER");  // until it is killed
  return 4;
}

// Killed while holding the mutex: the next waiter, already blocked or not, hears it was
// abandoned and owns the mutex from then on.
TEST(Mutex, AHolderProcessThatIsKilledLeavesItAbandonedAndTheWaiterOwnsIt) {
  const std::string name = UniqueName("CmdpMxKill");
  const std::string ready = UniqueName("CmdpReady");
  const std::string never = UniqueName("CmdpNever");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  Event readyEv(platform::EventCreate(ready.c_str(), true, false));
  Event neverEv(platform::EventCreate(never.c_str(), true, false));
  ASSERT_TRUE(mx && readyEv && neverEv);
  ChildProcess helper("mutex_holder", {{"MUTEX", name}, {"READY", ready}, {"NEVER", never}});
  ASSERT_TRUE(helper.ok());
  ASSERT_EQ(platform::EventWait(readyEv.get(), ScaledMs(10000)), WaitResult::kSignaled);
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kTimeout) << "held by the helper";

  std::thread killer([&] { platform::ProcessTerminate(helper.process(), 9); });
  EXPECT_EQ(platform::MutexWait(mx.get(), ScaledMs(10000)), WaitResult::kAbandoned);
  killer.join();
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled) << "recursion on it";
  EXPECT_EQ(OnOtherThread([&] { return platform::MutexWait(mx.get(), 0); }), WaitResult::kTimeout);
  EXPECT_FALSE(OnOtherThread([&] { return platform::MutexRelease(mx.get()); }));
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
  EXPECT_FALSE(platform::MutexRelease(mx.get()));
  EXPECT_EQ(OnOtherThread([&] {
              WaitResult r = platform::MutexWait(mx.get(), 0);
              platform::MutexRelease(mx.get());
              return r;
            }),
            WaitResult::kSignaled);
}

// Adds one to the counter at the start of a section, `rounds` times, each under the mutex and
// with a pause between reading and writing: a second holder at once would lose an update.
bool CountUnder(platform::MutexHandle mx, volatile uint32_t* counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const WaitResult r = platform::MutexWait(mx, ScaledMs(20000));
    if (r != WaitResult::kSignaled) return false;
    const uint32_t seen = *counter;
    std::this_thread::yield();
    *counter = seen + 1;
    if (!platform::MutexRelease(mx)) return false;
  }
  return true;
}

CMDP_TEST_HELPER(mutex_counter) {
  Mutex mx(platform::MutexOpen(EnvOr("MUTEX", "").c_str()));
  Section sec(platform::SectionOpen(platform::kSectionAllAccess, EnvOr("SECTION", "").c_str()));
  if (!mx || !sec) return 2;
  uint32_t mapped = 0;
  void* v = platform::SectionMap(sec.get(), platform::kSectionAllAccess, 0, &mapped);
  if (v == nullptr) return 3;
  const bool ok = CountUnder(mx.get(), static_cast<volatile uint32_t*>(v), std::stoi(EnvOr("ROUNDS", "0")));
  platform::SectionUnmap(v, mapped);
  return ok ? 0 : 4;
}

// The wait for a mutex's next release, without taking it (a child waiting for the host to have
// taken a frame): it ends with a release and never before one, whether the mutex was held or
// free when the wait began, and otherwise at its limit; an owner cannot wait for its own
// release. Windows has no such wait and says so.
TEST(Mutex, AWaitForItsNextReleaseEndsWithOneOrAtItsLimit) {
  const std::string name = UniqueName("CmdpMxWatch");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  Mutex peer(platform::MutexOpen(name.c_str()));
  ASSERT_TRUE(mx && peer);
#if defined(_WIN32)
  EXPECT_EQ(platform::MutexWaitRelease(peer.get(), 100000), WaitResult::kFailed);
#else
  auto start = Clock::now();
  EXPECT_EQ(platform::MutexWaitRelease(peer.get(), 50000), WaitResult::kTimeout);
  int64_t took = MsSince(start);
  EXPECT_GE(took, 49);
  EXPECT_LT(took, static_cast<int64_t>(50 + ScaledMs(250)));

  ASSERT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled);
  start = Clock::now();
  EXPECT_EQ(platform::MutexWaitRelease(peer.get(), ScaledMs(10000) * 1000), WaitResult::kFailed);
  EXPECT_LT(MsSince(start), static_cast<int64_t>(ScaledMs(250))) << "the owner's wait is refused";
  ASSERT_TRUE(platform::MutexRelease(mx.get()));

  for (const bool heldAtStart : {true, false}) {
    SCOPED_TRACE(heldAtStart ? "held when the wait begins" : "free when the wait begins");
    if (heldAtStart) {
      ASSERT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled);
    }
    std::atomic<bool> waiting{false}, done{false};
    Clock::time_point ended{};
    std::thread watcher([&] {
      waiting.store(true);
      const WaitResult r = platform::MutexWaitRelease(peer.get(), ScaledMs(10000) * 1000);
      ended = Clock::now();
      EXPECT_EQ(r, WaitResult::kSignaled);
      done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the watcher is asleep by now
    EXPECT_FALSE(done.load()) << "ended with no release";
    // Released over and over until the watcher has seen one, in case it fell asleep late.
    const Clock::time_point firstRelease = Clock::now();
    if (heldAtStart) {
      ASSERT_TRUE(platform::MutexRelease(mx.get()));
    }
    while (!done.load()) {
      ASSERT_EQ(platform::MutexWait(mx.get(), kInfinite), WaitResult::kSignaled);
      ASSERT_TRUE(platform::MutexRelease(mx.get()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watcher.join();
    EXPECT_GE(ended, firstRelease) << "ended before any release";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - firstRelease).count(),
              static_cast<int64_t>(ScaledMs(1000)));
  }
#endif
}

// Holders that let go and take the mutex straight back (a frame copied per pass, a look per
// yield) do not keep a waiter out for as long as they go on: here two of them poll for it
// without a pause, which always beats a sleeper the release wakes to the free word.
TEST(Mutex, HoldersThatTakeItStraightBackDoNotKeepAWaiterOut) {
  const std::string name = UniqueName("CmdpMxFair");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  ASSERT_TRUE(mx);
  std::atomic<bool> stop{false};
  std::atomic<int> holds{0};
  auto holder = [&] {
    const auto end = Clock::now() + std::chrono::milliseconds(ScaledMs(8000));
    while (!stop.load() && Clock::now() < end) {
      if (platform::MutexWait(mx.get(), 0) != WaitResult::kSignaled) continue;
      const auto held = Clock::now() + std::chrono::microseconds(300);
      while (Clock::now() < held) {
      }
      holds.fetch_add(1);
      platform::MutexRelease(mx.get());
    }
  };
  std::thread a(holder), b(holder);
  while (holds.load() < 10) std::this_thread::yield();
  const WaitResult r = OnOtherThread([&] {
    const WaitResult got = platform::MutexWait(mx.get(), ScaledMs(4000));
    if (got == WaitResult::kSignaled) platform::MutexRelease(mx.get());
    return got;
  });
  const bool holdersStillAtIt = !stop.exchange(true);
  a.join();
  b.join();
  EXPECT_EQ(r, WaitResult::kSignaled);
  EXPECT_TRUE(holdersStillAtIt);
}

// Threads of two processes at once (the common case of a channel: a worker and a command thread
// here, the child there) never hold it together.
TEST(Mutex, ThreadsOfSeveralProcessesNeverHoldItAtOnce) {
  const std::string name = UniqueName("CmdpMxCount");
  const std::string sectionName = UniqueName("CmdpMxCountSec");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  Section sec(platform::SectionCreate(platform::InvalidFile(), sectionName.c_str(), 4096));
  ASSERT_TRUE(mx && sec);
  uint32_t mapped = 0;
  void* v = platform::SectionMap(sec.get(), platform::kSectionAllAccess, 0, &mapped);
  ASSERT_NE(v, nullptr);
  auto* counter = static_cast<volatile uint32_t*>(v);
  const int rounds = 2000;
  const std::map<std::string, std::string> env = {
      {"MUTEX", name}, {"SECTION", sectionName}, {"ROUNDS", std::to_string(rounds)}};
  ChildProcess first("mutex_counter", env);
  ChildProcess second("mutex_counter", env);
  ASSERT_TRUE(first.ok() && second.ok());
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { failed += CountUnder(mx.get(), counter, rounds) ? 0 : 1; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(first.Join(60000), 0);
  EXPECT_EQ(second.Join(60000), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(*counter, 4u * rounds);
  platform::SectionUnmap(v, mapped);
}

CMDP_TEST_HELPER(mutex_waiter) {
  Mutex mx(platform::MutexOpen(EnvOr("MUTEX", "").c_str()));
  if (!mx) return 2;
  if (!SignalNamed("READY")) return 3;
  const WaitResult r = platform::MutexWait(mx.get(), ScaledMs(20000));
  if (r == WaitResult::kSignaled || r == WaitResult::kAbandoned) {
    if (!platform::MutexRelease(mx.get())) return 4;
  }
  return r == WaitResult::kSignaled ? 10 : r == WaitResult::kAbandoned ? 11 : 12;
}

// Killed while threads of ours and another process wait: exactly one of them hears it was
// abandoned, and each of the others gets the mutex in turn.
TEST(Mutex, AHolderKilledWhileSeveralWaitLeavesItAbandonedToExactlyOneOfThem) {
  const std::string name = UniqueName("CmdpMxKillMany");
  const std::string ready = UniqueName("CmdpReady");
  const std::string waiterReady = UniqueName("CmdpReady");
  const std::string never = UniqueName("CmdpNever");
  Mutex mx(platform::MutexCreate(name.c_str(), false));
  Event readyEv(platform::EventCreate(ready.c_str(), true, false));
  Event waiterReadyEv(platform::EventCreate(waiterReady.c_str(), true, false));
  Event neverEv(platform::EventCreate(never.c_str(), true, false));
  ASSERT_TRUE(mx && readyEv && waiterReadyEv && neverEv);
  ChildProcess holder("mutex_holder", {{"MUTEX", name}, {"READY", ready}, {"NEVER", never}});
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(platform::EventWait(readyEv.get(), ScaledMs(10000)), WaitResult::kSignaled);
  ChildProcess waiter("mutex_waiter", {{"MUTEX", name}, {"READY", waiterReady}});
  ASSERT_TRUE(waiter.ok());
  ASSERT_EQ(platform::EventWait(waiterReadyEv.get(), ScaledMs(10000)), WaitResult::kSignaled);

  constexpr int kThreads = 3;
  std::atomic<int> waiting{0};
  std::vector<WaitResult> results(kThreads, WaitResult::kFailed);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_add(1);
      results[i] = platform::MutexWait(mx.get(), ScaledMs(20000));
      if (results[i] == WaitResult::kSignaled || results[i] == WaitResult::kAbandoned) {
        EXPECT_TRUE(platform::MutexRelease(mx.get()));
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == kThreads; }, 10000));
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kTimeout) << "still held";
  ASSERT_TRUE(platform::ProcessTerminate(holder.process(), 9));
  for (auto& t : threads) t.join();
  const int64_t waiterCode = waiter.Join(30000);
  int abandoned = waiterCode == 11 ? 1 : 0;
  int signaled = waiterCode == 10 ? 1 : 0;
  for (WaitResult r : results) {
    abandoned += r == WaitResult::kAbandoned ? 1 : 0;
    signaled += r == WaitResult::kSignaled ? 1 : 0;
  }
  EXPECT_EQ(abandoned, 1) << "the waiter process exited with " << waiterCode;
  EXPECT_EQ(signaled, kThreads);
  EXPECT_EQ(platform::MutexWait(mx.get(), 0), WaitResult::kSignaled) << "free, abandoned once only";
  EXPECT_TRUE(platform::MutexRelease(mx.get()));
}

}  // namespace
}  // namespace cmdp::test
