// The one EINTR retry helper of the POSIX platform layer.
#pragma once

#if defined(_WIN32)
#error "posix/retry.h is for POSIX builds"
#endif

#include <cerrno>

namespace cmdp::platform::posix {

// Runs `f` again while it fails with EINTR. Never wrap close() in it: a close that was
// interrupted has still closed the descriptor.
template <typename F>
auto RetryAfterSignal(F f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace cmdp::platform::posix
