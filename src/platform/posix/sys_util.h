// Backend-private helpers of the POSIX platform layer: the one EINTR retry, monotonic deadlines
// and the futex calls events and threads sleep on.
#pragma once

#if defined(_WIN32)
#error "posix/sys_util.h is for POSIX builds"
#endif

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/wait.h"

namespace cmdp::platform::posix {

// Repeats a call that failed with EINTR (never use it around close: the descriptor is gone).
template <typename F>
auto RetryAfterSignal(F&& f) -> decltype(f()) {
  decltype(f()) rc;
  do {
    rc = f();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

inline timespec MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

inline timespec AddMs(timespec t, uint32_t ms) {
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

inline bool Reached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps while *word == expected, until woken or the absolute CLOCK_MONOTONIC deadline (null: no
// limit). Returns 0 when woken or the word had changed already, ETIMEDOUT, or another errno.
// `shared`: the word lives in memory other processes map too.
inline int FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline,
                          bool shared) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                    std::atomic<uint32_t>::is_always_lock_free,
                "a futex word is a plain 32-bit word");
  // The bitset form takes an absolute deadline on CLOCK_MONOTONIC, so a wake-up that finds the
  // word unchanged goes back to sleep without recomputing what is left.
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, expected, deadline, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
  if (rc == 0) return 0;
  if (errno == EAGAIN || errno == EINTR) return 0;
  return errno;
}

inline void FutexWakeAll(std::atomic<uint32_t>* word, bool shared) {
  int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, INT_MAX, nullptr, nullptr, 0);
}

// Waits until *word becomes `target` or the limit passes; the word only ever moves towards it
// while waiters sleep (events may also move back: the caller loops on its own predicate).
inline WaitResult WaitForWord(std::atomic<uint32_t>* word, uint32_t target, uint32_t timeoutMs,
                              bool shared) {
  if (word->load(std::memory_order_acquire) == target) return WaitResult::kSignaled;
  if (timeoutMs == 0) return WaitResult::kTimeout;
  timespec deadline{};
  if (timeoutMs != kInfinite) deadline = AddMs(MonotonicNow(), timeoutMs);
  for (;;) {
    uint32_t seen = word->load(std::memory_order_acquire);
    if (seen == target) return WaitResult::kSignaled;
    int rc = FutexWaitUntil(word, seen, timeoutMs == kInfinite ? nullptr : &deadline, shared);
    if (rc == ETIMEDOUT) {
      return word->load(std::memory_order_acquire) == target ? WaitResult::kSignaled
                                                              : WaitResult::kTimeout;
    }
    if (rc != 0) return WaitResult::kFailed;
  }
}

}  // namespace cmdp::platform::posix
