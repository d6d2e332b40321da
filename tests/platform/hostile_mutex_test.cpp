// A peer that can write a mutex's shared page (every child can) writes over the mutex's words
// while we hold it and while we wait for it. We survive; our hold and its count stay ours, so our
// releases succeed and never fault; a wait ends within its limit; once the peer stops, the mutex
// works again. On Windows the mutex is a kernel object that no peer can write: POSIX only.
#include <gtest/gtest.h>

#include "platform_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/posix/shm_object.h"

namespace cmdp::test {
namespace {

using platform::kInfinite;
using platform::WaitResult;
using Clock = std::chrono::steady_clock;

// The first words of the object's state: wherever a mutex keeps its lock, it is in there.
constexpr int kWords = 16;

bool Owns(WaitResult r) { return r == WaitResult::kSignaled || r == WaitResult::kAbandoned; }

// The mutex's shared page as a peer maps it: from the object's memory, apart from our own mapping.
class PeerView {
 public:
  explicit PeerView(const std::string& name) {
    const int fd = platform::posix::ShmObject::OpenMemory(name.c_str());
    if (fd < 0) return;
    void* p = mmap(nullptr, platform::posix::ShmObject::PageSize(), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) page_ = static_cast<char*>(p);
  }
  ~PeerView() {
    if (page_ != nullptr) munmap(page_, platform::posix::ShmObject::PageSize());
  }
  PeerView(const PeerView&) = delete;
  PeerView& operator=(const PeerView&) = delete;

  bool ok() const { return page_ != nullptr; }
  // Word `i` of the state: a peer's plain store, as a child's would be.
  void Write(int i, uint32_t v) {
    reinterpret_cast<volatile uint32_t*>(page_ + platform::posix::kStateOffset)[i] = v;
  }

 private:
  char* page_ = nullptr;
};

// The pid of a process that has ended and been reaped.
CMDP_TEST_HELPER(mutex_gone) { return 0; }
uint32_t EndedPid() {
  ChildProcess gone("mutex_gone", {});
  if (!gone.ok() || gone.Join() != 0) return 0;
  return static_cast<uint32_t>(gone.id());
}

// What a peer writes: values that name someone (ourselves, a thread of ours, a live process
// that has nothing to do with us, one that has ended) and values that name nobody. `waiter` and
// `holder` are the thread ids of the round, where there are such.
struct Value {
  const char* name;
  std::function<uint32_t(uint32_t waiter, uint32_t holder)> make;
};
std::vector<Value> Values(std::mt19937* rng) {
  const uint32_t ended = EndedPid();
  return {
      {"random", [rng](uint32_t, uint32_t) { return static_cast<uint32_t>((*rng)()); }},
      {"all ones", [](uint32_t, uint32_t) { return 0xFFFFFFFFu; }},
      {"zero", [](uint32_t, uint32_t) { return 0u; }},
      {"our pid", [](uint32_t, uint32_t) { return static_cast<uint32_t>(getpid()); }},
      {"the waiter's tid", [](uint32_t waiter, uint32_t) { return waiter; }},
      {"the holder's tid", [](uint32_t, uint32_t holder) { return holder; }},
      {"a live stranger's pid", [](uint32_t, uint32_t) { return static_cast<uint32_t>(getppid()); }},
      {"pid 1", [](uint32_t, uint32_t) { return 1u; }},
      {"an ended pid", [ended](uint32_t, uint32_t) { return ended; }},
  };
}

uint32_t Tid() { return static_cast<uint32_t>(gettid()); }

// Each value goes into one word, or into a word and its 64-bit neighbour (so that two halves
// name the same id).
struct Spot {
  int word;
  bool pair;
};
std::vector<Spot> Spots() {
  std::vector<Spot> v;
  for (int i = 0; i < kWords; ++i) v.push_back({i, false});
  for (int i = 0; i < kWords; i += 2) v.push_back({i, true});
  return v;
}

void Scribble(PeerView& peer, const Spot& at, const Value& value, uint32_t waiter, uint32_t holder) {
  peer.Write(at.word, value.make(waiter, holder));
  if (at.pair) peer.Write(at.word + 1, value.make(waiter, holder));
}

// Another thread of ours takes it within the limit and lets it go.
void ExpectUsable(platform::MutexHandle mx) {
  std::thread([&] {
    const WaitResult r = platform::MutexWait(mx, ScaledMs(2000));
    ASSERT_TRUE(Owns(r)) << static_cast<int>(r);
    EXPECT_TRUE(platform::MutexRelease(mx));
  }).join();
}

// A mutex of its own for each round, and the peer's view of it.
struct Target {
  const std::string name = UniqueName("CmdpMxHostile");
  Mutex mx{platform::MutexCreate(name.c_str(), false)};
  PeerView peer{name};
  bool ok() const { return mx && peer.ok(); }
  platform::MutexHandle get() const { return mx.get(); }
};

class HostileMutex : public ::testing::Test {
 protected:
  // Runs `round` once for every value at every spot, each time on a fresh mutex and its peer
  // view; the rounds stop at the first fatal failure.
  using Round = std::function<void(Target& t, const Value& value, const Spot& at)>;
  void EachScribble(const Round& round) {
    std::mt19937 rng(12345);
    for (const Value& value : Values(&rng)) {
      for (const Spot& at : Spots()) {
        SCOPED_TRACE(std::string(value.name) + " at word " + std::to_string(at.word) +
                     (at.pair ? " and the next" : ""));
        Target t;
        ASSERT_TRUE(t.ok());
        round(t, value, at);
        if (HasFatalFailure()) return;
      }
    }
  }
};

TEST_F(HostileMutex, WordsWrittenOverWhileWeHoldItLeaveOurHoldAndItsCountOurs) {
  const uint32_t me = Tid();
  EachScribble([&](Target& t, const Value& value, const Spot& at) {
    ASSERT_EQ(platform::MutexWait(t.get(), 0), WaitResult::kSignaled);
    ASSERT_EQ(platform::MutexWait(t.get(), kInfinite), WaitResult::kSignaled) << "recursion";
    Scribble(t.peer, at, value, me, me);
    EXPECT_EQ(platform::MutexWait(t.get(), 0), WaitResult::kSignaled) << "still ours";
    EXPECT_TRUE(platform::MutexRelease(t.get()));
    EXPECT_TRUE(platform::MutexRelease(t.get()));
    EXPECT_TRUE(platform::MutexRelease(t.get()));
    EXPECT_FALSE(platform::MutexRelease(t.get())) << "released as often as taken";
    ExpectUsable(t.get());
  });
}

TEST_F(HostileMutex, WordsWrittenOverWhileWeWaitEndTheWaitWithinItsLimit) {
  const uint32_t limitMs = 10;
  int64_t worstMs = 0;
  EachScribble([&](Target& t, const Value& value, const Spot& at) {
    // Another thread of ours holds it while a third waits and the peer writes; both let go
    // once the peer has stopped.
    std::atomic<uint32_t> holderTid{0};
    std::atomic<bool> letGo{false};
    std::thread holder([&] {
      EXPECT_TRUE(Owns(platform::MutexWait(t.get(), ScaledMs(2000))));
      holderTid = Tid();
      while (!letGo.load()) platform::SleepMs(1);
      // Its hold may have been taken from it as abandoned: then there is nothing to release.
      platform::MutexRelease(t.get());
    });
    ASSERT_TRUE(WaitUntil([&] { return holderTid.load() != 0; }, 2000));
    std::atomic<uint32_t> waiterTid{0};
    std::atomic<bool> done{false};
    int64_t tookMs = 0;
    std::thread waiter([&] {
      waiterTid = Tid();
      const Clock::time_point t0 = Clock::now();
      const WaitResult r = platform::MutexWait(t.get(), limitMs);
      tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      done = true;
      while (!letGo.load()) platform::SleepMs(1);
      if (Owns(r)) {
        EXPECT_TRUE(platform::MutexRelease(t.get()));
      }
    });
    while (waiterTid.load() == 0) std::this_thread::yield();
    while (!done.load()) {
      Scribble(t.peer, at, value, waiterTid.load(), holderTid.load());
      std::this_thread::yield();
    }
    letGo = true;
    waiter.join();
    holder.join();
    EXPECT_LT(tookMs, static_cast<int64_t>(limitMs + ScaledMs(500)));
    worstMs = std::max(worstMs, tookMs);
    ExpectUsable(t.get());
  });
  RecordProperty("worst_wait_ms", static_cast<int>(worstMs));
}

// A peer process writes over the words as fast as it can while we take, re-take and release.
CMDP_TEST_HELPER(mutex_scribbler) {
  PeerView peer(EnvOr("MUTEX", ""));
  if (!peer.ok()) return 2;
  const uint32_t hostPid = static_cast<uint32_t>(std::stoul(EnvOr("HOST_PID", "0")));
  const uint32_t hostTid = static_cast<uint32_t>(std::stoul(EnvOr("HOST_TID", "0")));
  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  if (!SignalNamed("READY")) return 3;
  const uint32_t picks[] = {0, 1, 0xFFFFFFFFu, hostPid, hostTid, static_cast<uint32_t>(getpid())};
  const Clock::time_point until =
      Clock::now() + std::chrono::milliseconds(std::stoi(EnvOr("MS", "0")));
  while (Clock::now() < until) {
    const uint32_t v = rng() % 2 == 0 ? static_cast<uint32_t>(rng()) : picks[rng() % 6];
    peer.Write(static_cast<int>(rng() % kWords), v);
  }
  // Words naming a live owner would rightly keep the mutex from anyone: leave them clean.
  for (int i = 0; i < kWords; ++i) peer.Write(i, 0);
  return 0;
}

TEST_F(HostileMutex, APeerProcessWritingOverItMeanwhileCannotTakeOurHoldOrItsCount) {
  Target t;
  ASSERT_TRUE(t.ok());
  const std::string ready = UniqueName("CmdpReady");
  Event readyEv(platform::EventCreate(ready.c_str(), true, false));
  ASSERT_TRUE(readyEv);
  ChildProcess scribbler("mutex_scribbler", {{"MUTEX", t.name},
                                       {"READY", ready},
                                       {"MS", "1500"},
                                       {"HOST_PID", std::to_string(getpid())},
                                       {"HOST_TID", std::to_string(Tid())}});
  ASSERT_TRUE(scribbler.ok());
  ASSERT_EQ(platform::EventWait(readyEv.get(), ScaledMs(10000)), WaitResult::kSignaled);
  int held = 0;
  while (!platform::ProcessHasExited(scribbler.process())) {
    const Clock::time_point t0 = Clock::now();
    const WaitResult r = platform::MutexWait(t.get(), 20);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(20 + ScaledMs(500)));
    if (!Owns(r)) continue;
    ++held;
    ASSERT_EQ(platform::MutexWait(t.get(), 0), WaitResult::kSignaled) << "recursion";
    ASSERT_TRUE(platform::MutexRelease(t.get()));
    ASSERT_TRUE(platform::MutexRelease(t.get()));
    ASSERT_FALSE(platform::MutexRelease(t.get()));
  }
  EXPECT_EQ(scribbler.Join(), 0);
  EXPECT_GT(held, 0);
  ExpectUsable(t.get());
}

}  // namespace
}  // namespace cmdp::test
#endif
