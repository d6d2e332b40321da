// Named, manual-reset events shared between processes.
//
// Lifetime (both OSes): the object lives while at least one handle to it is open, in any process,
// and goes away with its last handle. On POSIX the backend keeps a shared-memory file under the
// mapped name (see names.h) and removes it when the last holder closes; a file left behind by
// holders that all died is taken over and initialised afresh by the next creator.
#pragma once

#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform {

struct EventObject;
using EventHandle = EventObject*;  // null: no event

// Creates the event or, when one of that name exists, opens it and ignores both flags.
// Returns null on failure. A null or empty name makes an unnamed event private to this process.
EventHandle EventCreate(const char* name, bool manualReset, bool initialState);
// Opens an existing event; null when there is none of that name.
EventHandle EventOpen(const char* name);
bool EventSet(EventHandle h);
bool EventReset(EventHandle h);
// Waits until the event is set or the limit passes. Never kAbandoned.
WaitResult EventWait(EventHandle h, uint32_t timeoutMs);
// Looks whether the event is set, where that costs no system call: kSignaled or kTimeout.
// kFailed where every look is one (Windows, where under Wine it is also a round trip to the
// server), so that a caller looking often in a tight loop can do without.
WaitResult EventPeek(EventHandle h);
void EventClose(EventHandle h);

}  // namespace cmdp::platform
