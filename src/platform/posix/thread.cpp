// Threads created suspended: a pthread that waits at a gate word until ThreadResume, and a done
// word that ThreadWait sleeps on (a join cannot be given a limit portably).
#if defined(_WIN32)
#error "posix/thread.cpp is for POSIX builds"
#endif

#include "platform/thread.h"

#include "platform/common/backend.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <new>

#include "platform/posix/futex.h"

namespace cmdp::platform {

// Shared by the handle's owner and the running thread; the last of the two frees it.
struct ThreadObject {
  pthread_t thread{};
  ThreadMain fn = nullptr;
  void* arg = nullptr;
  std::atomic<int> refs{2};
  std::atomic<uint32_t> gate{0};  // kClosed until resumed or cancelled
  std::atomic<uint32_t> done{0};
};

namespace {

constexpr uint32_t kClosed = 0;
constexpr uint32_t kRun = 1;
constexpr uint32_t kCancelled = 2;

void Unref(ThreadObject* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void* ThreadEntry(void* p) {
  auto* t = static_cast<ThreadObject*>(p);
  while (t->gate.load(std::memory_order_acquire) == kClosed) {
    posix::FutexWaitUntil(&t->gate, kClosed, posix::Deadline::After(kInfinite), false);
  }
  if (t->gate.load(std::memory_order_acquire) == kRun) t->fn(t->arg);
  t->done.store(1, std::memory_order_release);
  posix::FutexWake(&t->done, INT_MAX, false);
  Unref(t);
  return nullptr;
}

void OpenGate(ThreadObject* t, uint32_t how) {
  uint32_t expected = kClosed;
  if (t->gate.compare_exchange_strong(expected, how, std::memory_order_acq_rel)) {
    posix::FutexWake(&t->gate, INT_MAX, false);
  }
}

}  // namespace

ThreadHandle os::ThreadCreateSuspended(ThreadMain fn, void* arg) {
  auto* t = new (std::nothrow) ThreadObject;
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  if (pthread_create(&t->thread, nullptr, ThreadEntry, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

bool os::ThreadSetNormalPriority(ThreadHandle) { return true; }

bool os::ThreadResume(ThreadHandle h) {
  OpenGate(h, kRun);
  return h->gate.load(std::memory_order_acquire) == kRun;
}

WaitResult os::ThreadWait(ThreadHandle h, uint32_t timeoutMs) {
  return posix::WaitForWord(&h->done, 1, timeoutMs, false);
}

void os::ThreadClose(ThreadHandle h) {
  // Never resumed: let it run to its empty end instead of waiting forever.
  OpenGate(h, kCancelled);
  // A finished thread is joined at once; a running one cleans up after itself.
  if (h->done.load(std::memory_order_acquire) != 0) {
    pthread_join(h->thread, nullptr);
  } else {
    pthread_detach(h->thread);
  }
  Unref(h);
}

bool os::ThreadIsCurrent(ThreadHandle h) {
  return pthread_equal(h->thread, pthread_self()) != 0;
}

}  // namespace cmdp::platform
