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

namespace {

// Sleep(0) hands the processor to a ready thread and goes on at once when there is none. A
// sched_yield under Linux's fair scheduler (unspecified for SCHED_OTHER) also moves the caller's
// deadline a whole time slice later, every time: a thread that yields after every short step, as
// a worker does after every frame, falls behind every thread that wakes on its processor, and
// with more ready threads than processors some controllers moved half the frames others did. So
// Sleep(0) yields while yields come back at once or after a short turn (its own child's, say,
// on a processor they share), and once one has come back late, goes on at once for a while.
constexpr int64_t kNoYieldForUs = 20000;
thread_local int64_t t_noYieldUntilUs = 0;

int64_t NowUs() {
  const timespec t = posix::MonotonicNow();
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void YieldWhileItCostsLittle() {
  const int64_t now = NowUs();
  if (now < t_noYieldUntilUs) return;
  if (YieldNow()) t_noYieldUntilUs = now + kNoYieldForUs;
}

}  // namespace

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    YieldWhileItCostsLittle();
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

bool YieldNow() {
  const int64_t start = NowUs();
  sched_yield();
  return NowUs() - start > static_cast<int64_t>(kYieldLateUs);
}

}  // namespace cmdp::platform
