// Named events: thin wrappers over the kernel's own event objects.
#if !defined(_WIN32)
#error "win32/event.cpp is for Windows builds"
#endif

#include "platform/event.h"

#include "platform/common/backend.h"

#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

using win32::FromHandle;
using win32::ToHandle;

EventHandle os::EventCreate(const char* name, bool manualReset, bool initialState) {
  return FromHandle<EventObject>(CreateEventA(nullptr, manualReset, initialState, name));
}

EventHandle os::EventOpen(const char* name) {
  return FromHandle<EventObject>(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name));
}

bool os::EventSet(EventHandle h) { return SetEvent(ToHandle(h)) != 0; }

bool os::EventReset(EventHandle h) { return ResetEvent(ToHandle(h)) != 0; }

WaitResult os::EventPeek(EventHandle) { return WaitResult::kFailed; }

WaitResult os::EventWait(EventHandle h, uint32_t timeoutMs) {
  WaitResult r = win32::WaitOn(ToHandle(h), timeoutMs);
  // Only mutexes can be abandoned; anything else odd is a failure.
  return r == WaitResult::kAbandoned ? WaitResult::kFailed : r;
}

void os::EventClose(EventHandle h) { CloseHandle(ToHandle(h)); }

}  // namespace cmdp::platform
