// Futex waits on 32-bit words (shared between processes or private to this one), and the wait
// for such a word to reach a value.
#pragma once

#if defined(_WIN32)
#error "posix/futex.h is for POSIX builds"
#endif

#include <atomic>
#include <cstdint>

#include "platform/posix/deadline.h"
#include "platform/wait.h"

namespace cmdp::platform::posix {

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

// Waits until *word holds `target` or the limit passes. The word may move either way meanwhile
// (an event set and reset); only what it holds when we look counts.
inline WaitResult WaitForWord(std::atomic<uint32_t>* word, uint32_t target, uint32_t timeoutMs,
                              bool shared) {
  if (word->load(std::memory_order_acquire) == target) return WaitResult::kSignaled;
  if (timeoutMs == 0) return WaitResult::kTimeout;
  const Deadline deadline = Deadline::After(timeoutMs);
  for (;;) {
    uint32_t seen = word->load(std::memory_order_acquire);
    if (seen == target) return WaitResult::kSignaled;
    if (!FutexWaitUntil(word, seen, deadline, shared)) {
      return word->load(std::memory_order_acquire) == target ? WaitResult::kSignaled
                                                              : WaitResult::kTimeout;
    }
  }
}

}  // namespace cmdp::platform::posix
