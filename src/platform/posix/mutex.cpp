// Mutexes: a process-shared, robust, recursive pthread mutex in the object's shared page.
#if defined(_WIN32)
#error "posix/mutex.cpp is for POSIX builds"
#endif

#include "platform/mutex.h"

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/posix/shm_object.h"
#include "platform/posix/sys_util.h"

namespace cmdp::platform {

using posix::ObjectKind;
using posix::ShmObject;

struct MutexObject {
  ShmObject* obj;
};

namespace {

struct MutexState {
  pthread_mutex_t mutex;
  // Who owns it, kept beside the pthread mutex because its own fields are private: written only
  // by the owner, read by whoever closes the last handle of this process.
  std::atomic<int32_t> ownerPid;
  std::atomic<int32_t> ownerTid;
  // The owner's acquisitions; touched by the owner only. Atomic because ownership can pass with
  // the death of a thread, which the robust-mutex machinery orders but ThreadSanitizer cannot see.
  std::atomic<uint32_t> depth;
  // Set when an owner closed its last handle without releasing: the next owner is told, as it
  // would be on Windows once that thread ended.
  std::atomic<uint32_t> abandoned;
};
static_assert(posix::kStateOffset + sizeof(MutexState) <= posix::kPathOffset,
              "the mutex state fits in front of the path area");

pid_t CurrentTid() { return static_cast<pid_t>(gettid()); }

// `ctx`, when not null, asks that the creator own the new mutex: taken here, while no other
// process can reach the object yet, so that a mutex that already existed is never waited for.
bool InitMutex(ShmObject* obj, void* ctx) {
  auto* s = new (obj->state<MutexState>()) MutexState{};
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&s->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (ok && ctx != nullptr && *static_cast<bool*>(ctx)) {
    ok = pthread_mutex_lock(&s->mutex) == 0;
    if (ok) {
      s->depth.store(1, std::memory_order_relaxed);
      s->ownerPid.store(getpid(), std::memory_order_release);
      s->ownerTid.store(CurrentTid(), std::memory_order_release);
    }
  }
  return ok;
}

// A robust mutex sits on its owner's robust list, which runs through the mutexes themselves: an
// owner of ours must never find it unmapped. Our own thread lets go (the next owner hears it was
// abandoned); one owned by another of our threads stays mapped for the rest of the process.
bool DetachMutex(ShmObject* obj) {
  auto* s = obj->state<MutexState>();
  if (s->ownerPid.load(std::memory_order_acquire) != getpid() ||
      s->ownerTid.load(std::memory_order_acquire) == 0) {
    return true;
  }
  if (s->ownerTid.load(std::memory_order_acquire) != CurrentTid()) return false;
  s->abandoned.store(1, std::memory_order_release);
  uint32_t depth = s->depth.exchange(0, std::memory_order_relaxed);
  s->ownerTid.store(0, std::memory_order_release);
  s->ownerPid.store(0, std::memory_order_release);
  while (depth-- > 0) pthread_mutex_unlock(&s->mutex);
  return true;
}

const posix::ObjectOps kMutexOps = {ObjectKind::kMutex, InitMutex, nullptr, DetachMutex};

MutexState* State(MutexHandle h) { return h->obj->state<MutexState>(); }

MutexHandle Wrap(ShmObject* obj) {
  if (obj == nullptr) return nullptr;
  auto* h = new (std::nothrow) MutexObject{obj};
  if (h == nullptr) obj->Release();
  return h;
}

int Lock(pthread_mutex_t* m, uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) return pthread_mutex_lock(m);
  if (timeoutMs == 0) return pthread_mutex_trylock(m);
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not see pthread_mutex_clocklock, and takes a mutex its dead owner left
  // (EOWNERDEAD) as ours only from pthread_mutex_trylock: so here the wait polls.
  for (;;) {
    int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY || deadline.Passed()) return rc;
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
#else
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline.at());
#endif
}

}  // namespace

MutexHandle MutexCreate(const char* name, bool initialOwner) {
  // As on Windows, the initial owner flag only counts for the process that makes the mutex.
  return Wrap(ShmObject::Acquire(name, kMutexOps, true, 0, &initialOwner));
}

MutexHandle MutexOpen(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return Wrap(ShmObject::Acquire(name, kMutexOps, false, 0, nullptr));
}

WaitResult MutexWait(MutexHandle h, uint32_t timeoutMs) {
  if (h == nullptr) return WaitResult::kFailed;
  MutexState* s = State(h);
  const pid_t tid = CurrentTid();
  if (s->ownerTid.load(std::memory_order_acquire) == tid &&
      s->ownerPid.load(std::memory_order_acquire) == getpid()) {
    // Ours already: the recursive mutex counts one more without waiting.
    if (pthread_mutex_trylock(&s->mutex) != 0) return WaitResult::kFailed;
    s->depth.fetch_add(1, std::memory_order_relaxed);
    return WaitResult::kSignaled;
  }
  int rc = Lock(&s->mutex, timeoutMs);
  bool abandoned = false;
  if (rc == EOWNERDEAD) {
    // The owner died holding it: we own it now, as on Windows, once it is usable again.
    if (pthread_mutex_consistent(&s->mutex) != 0) {
      pthread_mutex_unlock(&s->mutex);
      return WaitResult::kFailed;
    }
    abandoned = true;
  } else if (rc == ETIMEDOUT || rc == EBUSY) {
    return WaitResult::kTimeout;
  } else if (rc != 0) {
    errno = rc;
    return WaitResult::kFailed;
  }
  if (s->abandoned.exchange(0, std::memory_order_acq_rel) != 0) abandoned = true;
  s->depth.store(1, std::memory_order_relaxed);
  s->ownerPid.store(getpid(), std::memory_order_release);
  s->ownerTid.store(tid, std::memory_order_release);
  return abandoned ? WaitResult::kAbandoned : WaitResult::kSignaled;
}

bool MutexRelease(MutexHandle h) {
  if (h == nullptr) return false;
  MutexState* s = State(h);
  if (s->ownerTid.load(std::memory_order_acquire) != CurrentTid() ||
      s->ownerPid.load(std::memory_order_acquire) != getpid()) {
    errno = EPERM;
    return false;
  }
  if (s->depth.fetch_sub(1, std::memory_order_relaxed) == 1) {
    s->ownerTid.store(0, std::memory_order_release);
    s->ownerPid.store(0, std::memory_order_release);
  }
  int rc = pthread_mutex_unlock(&s->mutex);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

void MutexClose(MutexHandle h) {
  if (h == nullptr) return;
  h->obj->Release();
  delete h;
}

}  // namespace cmdp::platform
