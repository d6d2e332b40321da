// Threads above the backends: the handle rules, once for both OSes.
#include "platform/thread.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Refuse;

// Only `fn` is checked: a null `arg` goes through to the backend as it is.
ThreadHandle ThreadCreateSuspended(ThreadMain fn, void* arg) {
  return fn != nullptr ? os::ThreadCreateSuspended(fn, arg) : Refuse<ThreadHandle>(nullptr);
}

bool ThreadSetNormalPriority(ThreadHandle h) {
  return h != nullptr ? os::ThreadSetNormalPriority(h) : Refuse(false);
}

bool ThreadResume(ThreadHandle h) { return h != nullptr ? os::ThreadResume(h) : Refuse(false); }

// A null handle gives kFailed at once, whatever the limit, never kTimeout.
WaitResult ThreadWait(ThreadHandle h, uint32_t timeoutMs) {
  return h != nullptr ? os::ThreadWait(h, timeoutMs) : Refuse(WaitResult::kFailed);
}

// Null is ignored and, unlike in the calls above, sets no error.
void ThreadClose(ThreadHandle h) {
  if (h != nullptr) os::ThreadClose(h);
}

// Null is a plain no, not a refused call: the error stays untouched.
bool ThreadIsCurrent(ThreadHandle h) { return h != nullptr && os::ThreadIsCurrent(h); }

}  // namespace cmdp::platform
