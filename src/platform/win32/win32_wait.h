// Backend-private helpers of the Win32 platform layer: the opaque handle casts and the one place
// that turns a WaitForSingleObject status into a WaitResult.
#pragma once

#if !defined(_WIN32)
#error "win32_wait.h is for Windows builds"
#endif

#include <windows.h>

#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform::win32 {

// The opaque handle types of the portable headers are HANDLEs in disguise.
template <typename T>
inline HANDLE ToHandle(T* h) {
  return reinterpret_cast<HANDLE>(h);
}
template <typename T>
inline T* FromHandle(HANDLE h) {
  return reinterpret_cast<T*>(h);
}

// What the system says of section `section` (opened with SECTION_QUERY): its size in bytes and
// whether its pages are committed memory of the paging file (no file behind it, nothing left to
// commit, not an image). False when it cannot be asked (section.cpp).
bool QuerySection(HANDLE section, uint64_t* size, bool* pagingFileCommitted);

inline WaitResult FromWaitStatus(DWORD status) {
  switch (status) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    default:
      return WaitResult::kFailed;
  }
}

// kInfinite and INFINITE are the same value; the limit passes through unchanged.
static_assert(kInfinite == INFINITE, "wait limits are passed to the system as they are");

inline WaitResult WaitOn(HANDLE h, uint32_t timeoutMs) {
  if (h == nullptr) return WaitResult::kFailed;
  return FromWaitStatus(WaitForSingleObject(h, timeoutMs));
}

}  // namespace cmdp::platform::win32
