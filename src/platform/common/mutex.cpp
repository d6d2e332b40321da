// Mutexes above the backends: the handle and name rules, once for both OSes.
#include "platform/mutex.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

MutexHandle MutexCreate(const char* name, bool initialOwner) {
  return os::MutexCreate(Named(name) ? name : nullptr, initialOwner);
}

MutexHandle MutexOpen(const char* name) {
  return Named(name) ? os::MutexOpen(name) : Refuse<MutexHandle>(nullptr);
}

WaitResult MutexWait(MutexHandle h, uint32_t timeoutMs) {
  return h != nullptr ? os::MutexWait(h, timeoutMs) : Refuse(WaitResult::kFailed);
}

bool MutexRelease(MutexHandle h) { return h != nullptr ? os::MutexRelease(h) : Refuse(false); }

WaitResult MutexWaitRelease(MutexHandle h, uint32_t limitUs) {
  return h != nullptr ? os::MutexWaitRelease(h, limitUs) : Refuse(WaitResult::kFailed);
}

void MutexClose(MutexHandle h) {
  if (h != nullptr) os::MutexClose(h);
}

}  // namespace cmdp::platform
