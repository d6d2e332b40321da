// Results and limits shared by every waitable primitive of the platform layer.
//
// Rules every call of the layer keeps alike on both OSes (made once, in platform/common): a call
// given a null handle, a null or empty name to open, or no path or buffer fails and does nothing,
// with the OS's "invalid argument" error set (POSIX: errno EINVAL; Windows:
// ERROR_INVALID_PARAMETER); closing a null handle does nothing; an empty name to create is no
// name (a private object); the results of a launch, a map, a conversion and a link pair are
// cleared before anything can fail.
#pragma once

#include <cstdint>

namespace cmdp::platform {

// A wait limit in milliseconds. kInfinite waits without end; 0 polls.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult {
  kSignaled,   // the object was signalled (an event set, a mutex acquired, a thread ended)
  kTimeout,    // the limit passed first
  kAbandoned,  // a mutex whose owner died: the caller now owns it (as on Windows)
  kFailed,     // no such object or the system call failed
};

}  // namespace cmdp::platform
