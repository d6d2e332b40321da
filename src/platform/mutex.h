// Named, recursive, thread-owned mutexes shared between processes.
//
// A thread that owns the mutex may acquire it again; each acquisition needs its own release.
// When the owning thread or process ends while holding it, the next wait returns kAbandoned and
// the waiter owns the mutex from then on (Windows semantics). Lifetime as for events (event.h).
//
// POSIX: the shared page holds a lock word naming the owner (process and thread id); who owns it
// here and how often is kept in this process's own memory. A waiter finds an owner gone by asking
// the kernel about those ids, so a dead owner's mutex is found abandoned within a wait slice
// (2 ms, growing to 64 ms) rather than at once. Both sides of a named mutex must share one pid
// namespace; a mutex of a link (link.h) names its owner by side instead, and asks the link whether
// the other side lives. A process that can write the page can make a wait time out
// or take the mutex as abandoned, but never make our release fail or fault: nothing read from
// the page is used as an address. Closing the last handle of a process while the calling thread
// owns the mutex lets it go as abandoned; one owned by another thread of ours stays owned until
// that thread ends.
#pragma once

#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform {

struct MutexObject;
using MutexHandle = MutexObject*;  // null: no mutex

// Creates the mutex or opens the existing one of that name (a null or empty name: a private
// one). Null on failure.
MutexHandle MutexCreate(const char* name, bool initialOwner);
// Opens an existing mutex; null when there is none of that name.
MutexHandle MutexOpen(const char* name);
WaitResult MutexWait(MutexHandle h, uint32_t timeoutMs);
// False when the calling thread does not own the mutex.
bool MutexRelease(MutexHandle h);
// Waits, without taking the mutex, until it is next let go (by its holder now, or by the next
// thread to take it), at most `limitUs` microseconds: for a peer that waits for the other side
// to have done something under the mutex. kSignaled once a release has come (or on a spurious
// wake-up: look again), kTimeout, kFailed when the calling thread owns the mutex or the platform
// has no such wait (Windows): the caller then waits its own way.
WaitResult MutexWaitRelease(MutexHandle h, uint32_t limitUs);
void MutexClose(MutexHandle h);

}  // namespace cmdp::platform
