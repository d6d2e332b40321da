// Threads created suspended, with a time-limited join.
#pragma once

#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform {

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadMain = uint32_t (*)(void* arg);

// Creates a thread that runs `fn(arg)` once ThreadResume is called. Null on failure.
ThreadHandle ThreadCreateSuspended(ThreadMain fn, void* arg);
// Sets normal priority (THREAD_PRIORITY_NORMAL; a no-op on POSIX).
bool ThreadSetNormalPriority(ThreadHandle h);
bool ThreadResume(ThreadHandle h);
// kSignaled once the thread has ended.
WaitResult ThreadWait(ThreadHandle h, uint32_t timeoutMs);
// Releases the handle; the thread, if still running, goes on and cleans up after itself.
// Closing a thread that was never resumed lets it end without running `fn`.
void ThreadClose(ThreadHandle h);
// True when called on the thread that `h` runs.
bool ThreadIsCurrent(ThreadHandle h);

}  // namespace cmdp::platform
