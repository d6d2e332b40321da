// How the controller starts its threads (the watchdog and the worker) and looks at their end.
#pragma once

#include "platform/thread.h"

namespace cmdp {

// A thread handle whose thread has ended (a failed look counts as still running).
inline bool ThreadEnded(platform::ThreadHandle h) {
  return platform::ThreadWait(h, 0) == platform::WaitResult::kSignaled;
}

// Creates, raises to normal priority and resumes a thread; null when it cannot be created.
inline platform::ThreadHandle LaunchThread(platform::ThreadMain fn, void* arg) {
  platform::ThreadHandle h = platform::ThreadCreateSuspended(fn, arg);
  if (h == nullptr) return nullptr;
  platform::ThreadSetNormalPriority(h);
  platform::ThreadResume(h);
  return h;
}

}  // namespace cmdp
