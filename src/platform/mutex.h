// Named, recursive, thread-owned mutexes shared between processes.
//
// A thread that owns the mutex may acquire it again; each acquisition needs its own release.
// When the owning thread or process ends while holding it, the next wait returns kAbandoned and
// the waiter owns the mutex from then on (Windows semantics; on POSIX a robust mutex made
// consistent again). Lifetime as for events (event.h).
#pragma once

#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform {

struct MutexObject;
using MutexHandle = MutexObject*;  // null: no mutex

// Creates the mutex or opens the existing one of that name. Null on failure.
MutexHandle MutexCreate(const char* name, bool initialOwner);
// Opens an existing mutex; null when there is none of that name.
MutexHandle MutexOpen(const char* name);
WaitResult MutexWait(MutexHandle h, uint32_t timeoutMs);
// False when the calling thread does not own the mutex.
bool MutexRelease(MutexHandle h);
void MutexClose(MutexHandle h);

}  // namespace cmdp::platform
