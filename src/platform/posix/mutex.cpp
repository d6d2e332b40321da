// Mutexes: a lock word in the object's shared page naming the owning process and thread, slept on
// with a shared futex; abandonment is found by the waiter from the owner's life.
#if defined(_WIN32)
#error "posix/mutex.cpp is for POSIX builds"
#endif

#include "platform/mutex.h"

#include "platform/common/backend.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

#include "platform/posix/futex.h"
#include "platform/posix/handed.h"
#include "platform/posix/retry.h"
#include "platform/posix/shm_object.h"

namespace cmdp::platform {

using posix::ObjectKind;
using posix::ShmObject;

struct MutexObject {
  ShmObject* obj;
};

namespace {

// The lock word. 0: free. Held: the owner's thread id in bits 0-31 and its process id in bits
// 32-60 (Linux ids stay below 2^22); for a mutex of a link, its side (posix::Side) in place of the
// process id, since the two sides may see each other's ids in other pid namespaces, or not at
// all. A free word may carry kLeft: its last owner closed its last
// handle without releasing, and the next owner is told. kWaiters: someone may be asleep on
// `wake`, so the release must bump and wake it. kHandoff, a free word: the release left the
// mutex to those asleep, because one of them is owed it (`owedUntil`); a newcomer waits.
//
// Every other process that maps the page can write these words. What it writes is only ever
// compared, or handed to the kernel as an id to ask about: never used as an address, never
// trusted for who owns the mutex here (that is MutexLocal, in our own memory). A scribbled word
// can make a wait time out, or be taken as abandoned; it cannot make our release fail or fault.
constexpr uint64_t kWaiters = uint64_t{1} << 63;
constexpr uint64_t kLeft = uint64_t{1} << 62;
constexpr uint64_t kHandoff = uint64_t{1} << 61;
constexpr uint64_t kPidMask = (uint64_t{1} << 29) - 1;

struct MutexState {
  std::atomic<uint64_t> owner;
  std::atomic<uint32_t> wake;  // bumped by each release that found kWaiters
  // Until when (NowMs) a release that finds sleepers leaves the mutex to them; 0: no one is owed.
  // A claim lapses by itself, so one left by a waiter that died (or written by a peer) costs at
  // most kOwedForMs of strict turns.
  std::atomic<uint32_t> owedUntil;
  // How many sleep on `wake` for the next release alone (MutexWaitRelease). While any do, a
  // release wakes every sleeper; a count a peer wrote costs only those wake-ups.
  std::atomic<uint32_t> watchers;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "a lock word shared between processes");
static_assert(posix::kStateOffset % alignof(MutexState) == 0 &&
                  posix::kStateOffset + sizeof(MutexState) <= posix::kPathOffset,
              "the mutex state fits in front of the path area");

// Ours alone, one per object in this process: which of our threads owns the mutex and how often.
// Atomic because ownership can pass to another thread when the owner ends holding it.
struct MutexLocal {
  std::atomic<pid_t> ownerTid{0};    // 0: none of our threads
  std::atomic<uint32_t> depth{0};
  std::atomic<uint64_t> word{0};     // what the owner wrote into the lock word
  // A mutex of a link: our side, and the link's end that says whether the other side lives.
  // Set before the mutex is shared, then only read.
  posix::Side side = posix::Side::kNone;
  posix::PeerEnd* peer = nullptr;
};

// A wait sleeps in slices, since nobody wakes it when the owner dies: after each one it asks
// whether the owner still lives. The slices grow, so a long wait costs little.
constexpr uint32_t kFirstSliceMs = 2;
constexpr uint32_t kLastSliceMs = 64;

// The lock lets a thread that releases it take it again at once, ahead of a sleeper the release
// woke: cheap while holds are short. But a holder that lets go and comes straight back (a frame
// copied per pass, a look per yield) keeps the woken sleeper out for as long as it goes on. A
// waiter that has waited kOwedAfterUs is owed the mutex: it says so in `owedUntil`, renewed
// while it sleeps, and the next release leaves the mutex to the sleepers.
constexpr int64_t kOwedAfterUs = 100;
constexpr uint32_t kOwedForMs = 10;

uint32_t NowMs() {
  const timespec t = posix::MonotonicNow();
  const uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000u +
                                            static_cast<uint64_t>(t.tv_nsec) / 1000000u);
  return ms != 0 ? ms : 1;
}

int64_t MicrosSince(const timespec& t0) {
  const timespec now = posix::MonotonicNow();
  return (static_cast<int64_t>(now.tv_sec) - t0.tv_sec) * 1000000 +
         (now.tv_nsec - t0.tv_nsec) / 1000;
}

// Whether a release now owes the mutex to a sleeper. No claim reaches further than kOwedForMs
// ahead, so a word a peer wrote lapses as soon as an honest one would.
bool Owed(const MutexState* s) {
  const uint32_t until = s->owedUntil.load(std::memory_order_relaxed);
  const int32_t left = static_cast<int32_t>(until - NowMs());
  return until != 0 && left > 0 && left <= static_cast<int32_t>(kOwedForMs);
}

pid_t CurrentTid() { return static_cast<pid_t>(gettid()); }

// The lock word naming the calling thread; 0 when the ids do not fit (no Linux gives such).
uint64_t SelfWord(const MutexLocal* local, pid_t tid) {
  const uint64_t who = local != nullptr && local->side != posix::Side::kNone
                           ? static_cast<uint64_t>(local->side)
                           : static_cast<uint64_t>(getpid());
  if (who == 0 || who > kPidMask || tid <= 0) return 0;
  return who << 32 | static_cast<uint32_t>(tid);
}

uint32_t TidOf(uint64_t word) { return static_cast<uint32_t>(word); }

// Whether the owner a held word names may still be alive: false only once thread and process
// ids say it has certainly ended, or name nobody that can own a lock. `self` is the caller's own
// word: one naming the caller, who by its own record does not hold the mutex, is a peer's lie.
bool OwnerMayLive(uint64_t word, uint64_t self, const MutexLocal* local) {
  const uint64_t who = word & ~(kWaiters | kLeft);
  if (who == self) return false;
  const uint32_t tidBits = TidOf(who);
  pid_t pid = static_cast<pid_t>((who >> 32) & kPidMask);
  if (tidBits > static_cast<uint32_t>(INT_MAX) || pid <= 0) return false;
  const pid_t tid = static_cast<pid_t>(tidBits);
  if (local->side != posix::Side::kNone) {
    // A mutex of a link: the other side lives as long as its end of the link is open (a thread
    // of it that ends holding the mutex is not seen: its waits time out instead). A thread of
    // our side is one of this process's.
    if (static_cast<uint64_t>(pid) != static_cast<uint64_t>(local->side)) {
      const bool otherSide = local->side == posix::Side::kMaker
                                 ? pid == static_cast<pid_t>(posix::Side::kTaker)
                                 : pid == static_cast<pid_t>(posix::Side::kMaker);
      return otherSide && local->peer != nullptr && !local->peer->Gone();
    }
    pid = getpid();
    if (syscall(SYS_tgkill, pid, tid, 0) != 0) return errno != ESRCH;
    return true;
  }
  // Signal 0 only asks; ESRCH says no thread of that id is in that process.
  if (syscall(SYS_tgkill, pid, tid, 0) != 0) return errno != ESRCH;
  if (tid != pid) return true;  // another thread than the first is gone once it has ended
#if defined(SYS_pidfd_open)
  // A process's first thread stays as a zombie until the process is reaped, and still answers
  // above (a controller holds its child unreaped while it has the child's handle): ask whether
  // the process has ended. Without pidfds (an old kernel, a filter that refuses them) a zombie
  // counts as alive until reaped, and a wait for it times out rather than find it abandoned.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno != ESRCH;
  pollfd p = {fd, POLLIN, 0};
  const int rc = posix::RetryAfterSignal([&] { return poll(&p, 1, 0); });
  close(fd);
  return rc <= 0;
#else
  return true;
#endif
}

// Takes the lock word for `self`. kAbandoned when it was taken from an owner that had ended or
// left without releasing.
WaitResult Acquire(MutexState* s, const MutexLocal* local, uint64_t self, uint32_t timeoutMs) {
  uint64_t cur = 0;
  if (s->owner.compare_exchange_strong(cur, self, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    return WaitResult::kSignaled;
  }
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
  uint32_t sliceMs = kFirstSliceMs;
  posix::Deadline slice = deadline.Sooner(sliceMs);
  // Once we have slept, others may sleep too: our release must wake the next of them.
  uint64_t mine = self;
  bool ask = timeoutMs == 0;  // a poll asks at once; a wait after each slice
  bool slept = false;
  timespec firstSleep{};
  uint32_t claim = 0;  // what we wrote into owedUntil
  for (;;) {
    // A word left to the sleepers is free for one who has slept (any of them: the one owed it
    // may have gone); a poll or a newcomer leaves it to them.
    const bool handedOff = TidOf(cur) == 0 && (cur & kHandoff) != 0;
    const bool free = TidOf(cur) == 0 && (!handedOff || slept);
    if (free || (ask && !handedOff && !OwnerMayLive(cur, self, local))) {
      const bool abandoned = !free || (cur & ~(kWaiters | kHandoff)) != 0;
      if (s->owner.compare_exchange_strong(cur, mine | (cur & kWaiters), std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        if (claim != 0) {
          s->owedUntil.compare_exchange_strong(claim, 0, std::memory_order_relaxed);
        }
        return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
      }
      ask = false;
      continue;
    }
    ask = false;
    if (deadline.Passed()) return WaitResult::kTimeout;
    if ((cur & kWaiters) == 0) {
      if (!s->owner.compare_exchange_weak(cur, cur | kWaiters, std::memory_order_relaxed)) continue;
      cur |= kWaiters;
    }
    // The release changes the owner before it bumps `wake`: seen after `seen`, a word still held
    // means its release has not bumped yet, and the futex then either sees the bump or is woken.
    const uint32_t seen = s->wake.load(std::memory_order_acquire);
    const uint64_t again = s->owner.load(std::memory_order_acquire);
    if (again == cur) {
      if (!slept) {
        slept = true;
        firstSleep = posix::MonotonicNow();
      }
      // A release wakes one sleeper of several, so a sleep ends by itself when the wait comes to
      // be owed the mutex, and then to renew the claim.
      const int64_t waited = MicrosSince(firstSleep);
      posix::Deadline until = slice;
      if (waited < kOwedAfterUs) {
        until = slice.SoonerMicros(static_cast<uint32_t>(kOwedAfterUs - waited));
      } else {
        claim = NowMs() + kOwedForMs;
        if (claim == 0) claim = 1;
        s->owedUntil.store(claim, std::memory_order_relaxed);
        until = slice.Sooner(kOwedForMs / 2);
      }
      posix::FutexWaitUntil(&s->wake, seen, until, true);
      mine = self | kWaiters;
      if (slice.Passed()) {
        ask = true;
        if (sliceMs < kLastSliceMs) sliceMs *= 2;
        slice = deadline.Sooner(sliceMs);
      }
    }
    cur = s->owner.load(std::memory_order_acquire);
  }
}

// Lets the lock word go, leaving `after` in it (0, or kLeft), whatever a peer wrote meanwhile;
// to the sleepers, when one of them is owed it.
void Unlock(MutexState* s, uint64_t ownWord, uint64_t after) {
  const uint64_t prev = s->owner.exchange(after, std::memory_order_acq_rel);
  if (after == 0 && (prev & kWaiters) != 0 && Owed(s)) {
    // Whoever took it in between took it fairly enough.
    uint64_t expected = 0;
    s->owner.compare_exchange_strong(expected, kHandoff, std::memory_order_release,
                                     std::memory_order_relaxed);
  }
  const bool scribbled = (prev & ~kWaiters) != ownWord;
  const bool watched = s->watchers.load(std::memory_order_seq_cst) != 0;
  if ((prev & kWaiters) != 0 || scribbled || watched) {
    s->wake.fetch_add(1, std::memory_order_release);
    posix::FutexWake(&s->wake, scribbled || watched ? INT_MAX : 1, true);
  }
}

struct MutexInit {
  bool initialOwner;
  bool owned;  // set by InitMutex when it made the creator the owner
};

// The creator's ownership is written here, while no other process can reach the object yet, so
// that a mutex that already existed is never waited for.
bool InitMutex(ShmObject* obj, void* ctx) {
  auto* init = static_cast<MutexInit*>(ctx);
  uint64_t word = 0;
  if (init != nullptr && init->initialOwner) {
    word = SelfWord(nullptr, CurrentTid());
    if (word == 0) return false;
    init->owned = true;
  }
  new (obj->state<MutexState>()) MutexState{{word}, {0}, {0}, {0}};
  return true;
}

bool AttachMutex(ShmObject* obj, void* ctx) {
  auto* local = new (std::nothrow) MutexLocal;
  if (local == nullptr) {
    errno = ENOMEM;
    return false;
  }
  auto* init = static_cast<MutexInit*>(ctx);
  if (init != nullptr && init->owned) {
    const pid_t tid = CurrentTid();
    local->word.store(SelfWord(nullptr, tid), std::memory_order_relaxed);
    local->depth.store(1, std::memory_order_relaxed);
    local->ownerTid.store(tid, std::memory_order_relaxed);
  }
  obj->local = local;
  return true;
}

// The calling thread lets go of what it holds, and the next owner hears it was abandoned, as it
// would on Windows once this thread ended. Another thread of ours keeps its hold in the word
// until it ends, when waiters find it gone.
void DetachMutex(ShmObject* obj) {
  auto* local = static_cast<MutexLocal*>(obj->local);
  if (local == nullptr) return;
  if (local->ownerTid.load(std::memory_order_relaxed) == CurrentTid()) {
    local->depth.store(0, std::memory_order_relaxed);
    local->ownerTid.store(0, std::memory_order_relaxed);
    Unlock(obj->state<MutexState>(), local->word.load(std::memory_order_relaxed), kLeft);
  }
  if (local->peer != nullptr) local->peer->Unref();
  delete local;
  obj->local = nullptr;
}

const posix::ObjectOps kMutexOps = {ObjectKind::kMutex, InitMutex, AttachMutex, DetachMutex};

MutexState* State(MutexHandle h) { return h->obj->state<MutexState>(); }
MutexLocal* Local(MutexHandle h) { return static_cast<MutexLocal*>(h->obj->local); }

MutexHandle Wrap(ShmObject* obj) {
  if (obj == nullptr) return nullptr;
  auto* h = new (std::nothrow) MutexObject{obj};
  if (h == nullptr) obj->Release();
  return h;
}

}  // namespace

MutexHandle os::MutexCreate(const char* name, bool initialOwner) {
  // As on Windows, the initial owner flag only counts for the process that makes the mutex.
  MutexInit init{initialOwner, false};
  return Wrap(ShmObject::Acquire(name, kMutexOps, true, 0, &init));
}

MutexHandle os::MutexOpen(const char* name) {
  return Wrap(ShmObject::Acquire(name, kMutexOps, false, 0, nullptr));
}

WaitResult os::MutexWait(MutexHandle h, uint32_t timeoutMs) {
  MutexLocal* local = Local(h);
  const pid_t tid = CurrentTid();
  if (local->ownerTid.load(std::memory_order_relaxed) == tid) {
    // Ours already: one more acquisition, counted here and nowhere a peer can write.
    if (local->depth.load(std::memory_order_relaxed) == UINT32_MAX) {
      errno = EOVERFLOW;
      return WaitResult::kFailed;
    }
    local->depth.fetch_add(1, std::memory_order_relaxed);
    return WaitResult::kSignaled;
  }
  const uint64_t self = SelfWord(local, tid);
  if (self == 0) {
    errno = EOVERFLOW;
    return WaitResult::kFailed;
  }
  const WaitResult r = Acquire(State(h), local, self, timeoutMs);
  if (r == WaitResult::kSignaled || r == WaitResult::kAbandoned) {
    local->word.store(self, std::memory_order_relaxed);
    local->depth.store(1, std::memory_order_relaxed);
    local->ownerTid.store(tid, std::memory_order_relaxed);
  }
  return r;
}

bool os::MutexRelease(MutexHandle h) {
  MutexLocal* local = Local(h);
  if (local->ownerTid.load(std::memory_order_relaxed) != CurrentTid()) {
    errno = EPERM;
    return false;
  }
  if (local->depth.fetch_sub(1, std::memory_order_relaxed) > 1) return true;
  // Cleared before the word goes, so that the next owner of ours is never undone by it.
  local->ownerTid.store(0, std::memory_order_relaxed);
  Unlock(State(h), local->word.load(std::memory_order_relaxed), 0);
  return true;
}

WaitResult os::MutexWaitRelease(MutexHandle h, uint32_t limitUs) {
  if (Local(h)->ownerTid.load(std::memory_order_relaxed) == CurrentTid()) {
    return WaitResult::kFailed;
  }
  MutexState* s = State(h);
  // Counted before `wake` is read: a release that comes after the read either sees the count
  // and bumps `wake`, which the futex then sees, or came too early to count as the next one.
  s->watchers.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seen = s->wake.load(std::memory_order_seq_cst);
  const posix::Deadline deadline = posix::Deadline::After(kInfinite).SoonerMicros(limitUs);
  bool inTime = true;
  while (inTime && s->wake.load(std::memory_order_acquire) == seen) {
    inTime = posix::FutexWaitUntil(&s->wake, seen, deadline, true);
  }
  s->watchers.fetch_sub(1, std::memory_order_relaxed);
  return inTime ? WaitResult::kSignaled : WaitResult::kTimeout;
}

void os::MutexClose(MutexHandle h) {
  h->obj->Release();
  delete h;
}

namespace posix {

ShmObject* ObjectOf(MutexHandle h) { return h != nullptr ? h->obj : nullptr; }

MutexHandle MutexFromMemory(int memFd, const ObjectHeader& info, PeerEnd* peer) {
  ShmObject* obj = ShmObject::FromMemory(memFd, kMutexOps, info, nullptr);
  if (obj == nullptr) return nullptr;
  auto* local = static_cast<MutexLocal*>(obj->local);
  local->side = Side::kTaker;
  local->peer = peer;
  if (peer != nullptr) peer->Ref();
  return Wrap(obj);
}

bool MutexMadeFor(MutexHandle h, PeerEnd* peer) {
  if (h == nullptr || h->obj->named() || peer == nullptr) return false;
  MutexLocal* local = Local(h);
  if (local->ownerTid.load(std::memory_order_relaxed) != 0 || local->peer != nullptr) return false;
  local->side = Side::kMaker;
  local->peer = peer;
  peer->Ref();
  return true;
}

}  // namespace posix

}  // namespace cmdp::platform
