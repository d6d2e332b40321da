// Results and limits shared by every waitable primitive of the platform layer.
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
