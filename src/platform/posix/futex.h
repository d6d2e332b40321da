// Deadlines on CLOCK_MONOTONIC, the one EINTR retry helper, and futex waits on 32-bit words
// (shared between processes or private to this one).
#pragma once

#if defined(_WIN32)
#error "posix/futex.h is for POSIX builds"
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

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

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Sleeps while `*word` holds `expected`, until woken or the deadline passes. Returns false when
// the deadline has passed; true for every other return (a wake-up, a changed value, a signal),
// after which the caller looks at the word again. `shared` selects a futex that works across
// processes (the word lies in a shared mapping).
bool FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, const Deadline& deadline,
                    bool shared);
// Wakes up to `count` sleepers on `word`.
void FutexWake(std::atomic<uint32_t>* word, int count, bool shared);

}  // namespace cmdp::platform::posix
