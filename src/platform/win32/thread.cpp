// Threads through the C runtime's _beginthreadex, so that the runtime's per-thread state is set up
// and freed with each thread.
#if !defined(_WIN32)
#error "win32/thread.cpp is for Windows builds"
#endif

#include "platform/thread.h"

#include "platform/common/backend.h"

#include <process.h>

#include <atomic>
#include <new>

#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

// Shared by the handle's owner and the running thread; the last of the two frees it.
struct ThreadObject {
  HANDLE handle = nullptr;
  unsigned id = 0;
  ThreadMain fn = nullptr;
  void* arg = nullptr;
  std::atomic<int> refs{2};
  std::atomic<bool> resumed{false};
  // Set when the handle is closed before the thread ever ran: it then ends without calling fn.
  std::atomic<bool> cancelled{false};
};

namespace {

void Unref(ThreadObject* t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

unsigned __stdcall ThreadEntry(void* p) {
  auto* t = static_cast<ThreadObject*>(p);
  uint32_t rc = 0;
  if (!t->cancelled.load(std::memory_order_acquire)) rc = t->fn(t->arg);
  Unref(t);
  return rc;
}

}  // namespace

ThreadHandle os::ThreadCreateSuspended(ThreadMain fn, void* arg) {
  auto* t = new (std::nothrow) ThreadObject;
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  uintptr_t h = _beginthreadex(nullptr, 0, ThreadEntry, t, CREATE_SUSPENDED, &t->id);
  if (h == 0) {
    delete t;
    return nullptr;
  }
  t->handle = reinterpret_cast<HANDLE>(h);
  return t;
}

bool os::ThreadSetNormalPriority(ThreadHandle h) {
  return SetThreadPriority(h->handle, THREAD_PRIORITY_NORMAL) != 0;
}

bool os::ThreadResume(ThreadHandle h) {
  h->resumed.store(true, std::memory_order_release);
  return ResumeThread(h->handle) != static_cast<DWORD>(-1);
}

WaitResult os::ThreadWait(ThreadHandle h, uint32_t timeoutMs) {
  return win32::WaitOn(h->handle, timeoutMs);
}

void os::ThreadClose(ThreadHandle h) {
  if (!h->resumed.exchange(true, std::memory_order_acq_rel)) {
    // Never resumed: a suspended thread would stay forever, so let it run to its empty end.
    h->cancelled.store(true, std::memory_order_release);
    ResumeThread(h->handle);
  }
  CloseHandle(h->handle);
  Unref(h);
}

bool os::ThreadIsCurrent(ThreadHandle h) { return h->id == GetCurrentThreadId(); }

}  // namespace cmdp::platform
