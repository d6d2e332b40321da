// Tick count, sleep and yield on CLOCK_MONOTONIC.
#if defined(_WIN32)
#error "posix/clock.cpp is for POSIX builds"
#endif

#include "platform/clock.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/deadline.h"
#include "platform/wait.h"

namespace cmdp::platform {

uint32_t TickCount() {
  const timespec now = posix::MonotonicNow();
  // Milliseconds since an arbitrary start, wrapping at 2^32 as GetTickCount does.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec / 1000000));
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == kInfinite) {
    for (;;) pause();
  }
  // An absolute wake-up time: a signal cannot stretch the sleep.
  const posix::Deadline deadline = posix::Deadline::After(ms);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.at(), nullptr) == EINTR) {
  }
}

void YieldNow() { sched_yield(); }

}  // namespace cmdp::platform
