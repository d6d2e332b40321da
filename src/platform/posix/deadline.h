// Deadlines on CLOCK_MONOTONIC: a wait limit turned into a point in time once, and what is left
// of it after each wake-up.
#pragma once

#if defined(_WIN32)
#error "posix/deadline.h is for POSIX builds"
#endif

#include <time.h>

#include <cstdint>

namespace cmdp::platform::posix {

timespec MonotonicNow();

// A wait limit turned into a point on CLOCK_MONOTONIC once, so that every wake-up, spurious or
// not, only has to ask what is left.
class Deadline {
 public:
  // kInfinite gives a deadline that never passes.
  static Deadline After(uint32_t timeoutMs);

  // The earlier of this deadline and `ms` from now: a slice of a longer wait.
  Deadline Sooner(uint32_t ms) const;
  // The same with `us` microseconds.
  Deadline SoonerMicros(uint32_t us) const;

  bool infinite() const { return infinite_; }
  // Absolute CLOCK_MONOTONIC time; meaningless when infinite().
  const timespec& at() const { return at_; }
  bool Passed() const;
  // What is left, never negative; meaningless when infinite().
  timespec Remaining() const;

 private:
  bool infinite_ = true;
  timespec at_{};
};

// `t` moved on by `ms`, for the few calls that take an absolute timespec.
inline timespec AddMs(timespec t, uint32_t ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Whole milliseconds left until `deadline` (rounded up, so a wait never ends early); 0 once passed.
inline int64_t MsLeft(const Deadline& deadline) {
  timespec left = deadline.Remaining();
  return static_cast<int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
}

}  // namespace cmdp::platform::posix
