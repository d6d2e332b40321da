// Named mutexes: the kernel's mutex objects are already recursive, thread-owned and report
// abandonment, so nothing is emulated here.
#if !defined(_WIN32)
#error "win32/mutex.cpp is for Windows builds"
#endif

#include "platform/mutex.h"

#include "platform/common/backend.h"

#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

using win32::FromHandle;
using win32::ToHandle;

MutexHandle os::MutexCreate(const char* name, bool initialOwner) {
  return FromHandle<MutexObject>(CreateMutexA(nullptr, initialOwner, name));
}

MutexHandle os::MutexOpen(const char* name) {
  return FromHandle<MutexObject>(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name));
}

WaitResult os::MutexWait(MutexHandle h, uint32_t timeoutMs) {
  return win32::WaitOn(ToHandle(h), timeoutMs);
}

bool os::MutexRelease(MutexHandle h) { return ReleaseMutex(ToHandle(h)) != 0; }

WaitResult os::MutexWaitRelease(MutexHandle, uint32_t) { return WaitResult::kFailed; }

void os::MutexClose(MutexHandle h) { CloseHandle(ToHandle(h)); }

}  // namespace cmdp::platform
