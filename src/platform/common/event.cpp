// Events above the backends: the handle and name rules, once for both OSes.
#include "platform/event.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

EventHandle EventCreate(const char* name, bool manualReset, bool initialState) {
  return os::EventCreate(Named(name) ? name : nullptr, manualReset, initialState);
}

EventHandle EventOpen(const char* name) {
  return Named(name) ? os::EventOpen(name) : Refuse<EventHandle>(nullptr);
}

bool EventSet(EventHandle h) { return h != nullptr ? os::EventSet(h) : Refuse(false); }

bool EventReset(EventHandle h) { return h != nullptr ? os::EventReset(h) : Refuse(false); }

WaitResult EventWait(EventHandle h, uint32_t timeoutMs) {
  return h != nullptr ? os::EventWait(h, timeoutMs) : Refuse(WaitResult::kFailed);
}

// No error is set for a null handle: a look that cannot be made is not a failed call.
WaitResult EventPeek(EventHandle h) {
  return h != nullptr ? os::EventPeek(h) : WaitResult::kFailed;
}

void EventClose(EventHandle h) {
  if (h != nullptr) os::EventClose(h);
}

}  // namespace cmdp::platform
