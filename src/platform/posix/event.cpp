// Events: a 32-bit state word in the first page of the object's sealed memory, slept on with a
// shared futex.
#if defined(_WIN32)
#error "posix/event.cpp is for POSIX builds"
#endif

#include "platform/event.h"

#include "platform/common/backend.h"

#include <atomic>
#include <climits>
#include <new>

#include "platform/posix/futex.h"
#include "platform/posix/handed.h"
#include "platform/posix/shm_object.h"

namespace cmdp::platform {

using posix::ObjectKind;
using posix::ShmObject;

struct EventObject {
  ShmObject* obj;
};

namespace {

constexpr uint32_t kManualReset = 1;

struct EventState {
  std::atomic<uint32_t> signaled;  // 0 or 1
};

struct EventInit {
  bool manualReset;
  bool initialState;
};

bool InitEvent(ShmObject* obj, void* ctx) {
  auto* init = static_cast<EventInit*>(ctx);
  obj->info().flags = init->manualReset ? kManualReset : 0;
  new (obj->state<EventState>()) EventState{{init->initialState ? 1u : 0u}};
  return true;
}

const posix::ObjectOps kEventOps = {ObjectKind::kEvent, InitEvent, nullptr, nullptr};

std::atomic<uint32_t>* Word(EventHandle h) { return &h->obj->state<EventState>()->signaled; }

EventHandle Wrap(ShmObject* obj) {
  if (obj == nullptr) return nullptr;
  auto* h = new (std::nothrow) EventObject{obj};
  if (h == nullptr) obj->Release();
  return h;
}

}  // namespace

EventHandle os::EventCreate(const char* name, bool manualReset, bool initialState) {
  EventInit init{manualReset, initialState};
  return Wrap(ShmObject::Acquire(name, kEventOps, true, 0, &init));
}

EventHandle os::EventOpen(const char* name) {
  return Wrap(ShmObject::Acquire(name, kEventOps, false, 0, nullptr));
}

bool os::EventSet(EventHandle h) {
  // Only a clear-to-set change can have sleepers to wake: they sleep while the word is 0.
  if (Word(h)->exchange(1, std::memory_order_acq_rel) == 0) posix::FutexWake(Word(h), INT_MAX, true);
  return true;
}

bool os::EventReset(EventHandle h) {
  Word(h)->store(0, std::memory_order_release);
  return true;
}

WaitResult os::EventWait(EventHandle h, uint32_t timeoutMs) {
  std::atomic<uint32_t>* word = Word(h);
  // The reset mode as read when the event was acquired: a peer may rewrite the file's copy.
  if ((h->obj->info().flags & kManualReset) != 0) {
    return posix::WaitForWord(word, 1, timeoutMs, true);
  }
  // Auto-reset: the waiter that turns 1 into 0 is the one released; the others sleep on.
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
  for (;;) {
    uint32_t expected = 1;
    if (word->compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      return WaitResult::kSignaled;
    }
    if (timeoutMs == 0) return WaitResult::kTimeout;
    if (!posix::FutexWaitUntil(word, 0, deadline, true)) {
      expected = 1;
      return word->compare_exchange_strong(expected, 0, std::memory_order_acq_rel)
                 ? WaitResult::kSignaled
                 : WaitResult::kTimeout;
    }
  }
}

WaitResult os::EventPeek(EventHandle h) {
  return Word(h)->load(std::memory_order_acquire) != 0 ? WaitResult::kSignaled
                                                       : WaitResult::kTimeout;
}

void os::EventClose(EventHandle h) {
  h->obj->Release();
  delete h;
}

namespace posix {

ShmObject* ObjectOf(EventHandle h) { return h != nullptr ? h->obj : nullptr; }

EventHandle EventFromMemory(int memFd, const ObjectHeader& info) {
  return Wrap(ShmObject::FromMemory(memFd, kEventOps, info, nullptr));
}

}  // namespace posix

}  // namespace cmdp::platform
