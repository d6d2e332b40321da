// Deadlines on CLOCK_MONOTONIC (deadline.h).
#if defined(_WIN32)
#error "posix/deadline.cpp is for POSIX builds"
#endif

#include "platform/posix/deadline.h"

#include "platform/wait.h"

namespace cmdp::platform::posix {

namespace {

constexpr long kNsPerSec = 1000000000L;

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

timespec MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

namespace {

// `ns` nanoseconds from now, on CLOCK_MONOTONIC.
timespec FromNow(uint64_t ns) {
  timespec at = MonotonicNow();
  at.tv_sec += static_cast<time_t>(ns / kNsPerSec);
  at.tv_nsec += static_cast<long>(ns % kNsPerSec);
  // Carries a full second so that tv_nsec stays below 1000000000, as Before and the system calls
  // need: 1200 ms from 5.9 s gives 6 s and 1100000000 ns, stored as 7 s and 100000000 ns.
  if (at.tv_nsec >= kNsPerSec) {
    at.tv_sec += 1;
    at.tv_nsec -= kNsPerSec;
  }
  return at;
}

}  // namespace

Deadline Deadline::After(uint32_t timeoutMs) {
  Deadline d;
  if (timeoutMs == kInfinite) return d;
  d.infinite_ = false;
  // Widened before multiplying, because 5000 ms is already 5000000000 ns, more than 32 bits hold.
  d.at_ = FromNow(uint64_t{timeoutMs} * 1000000u);
  return d;
}

Deadline Deadline::Sooner(uint32_t ms) const {
  Deadline slice = After(ms);
  return !infinite_ && Before(at_, slice.at_) ? *this : slice;
}

Deadline Deadline::SoonerMicros(uint32_t us) const {
  Deadline slice;
  // Unlike in After, no value of us means forever, so the result is always finite.
  slice.infinite_ = false;
  slice.at_ = FromNow(uint64_t{us} * 1000u);
  return !infinite_ && Before(at_, slice.at_) ? *this : slice;
}

bool Deadline::Passed() const { return !infinite_ && !Before(MonotonicNow(), at_); }

timespec Deadline::Remaining() const {
  timespec now = MonotonicNow();
  if (!Before(now, at_)) return timespec{};
  timespec left{at_.tv_sec - now.tv_sec, at_.tv_nsec - now.tv_nsec};
  // Borrows a second: with at_ 7.1 s and now 5.9 s the differences are 2 s and -800000000 ns,
  // which become 1 s and 200000000 ns.
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += kNsPerSec;
  }
  return left;
}

}  // namespace cmdp::platform::posix
