// Futex waits and wake-ups (futex.h).
#if defined(_WIN32)
#error "posix/futex.cpp is for POSIX builds"
#endif

#include "platform/posix/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cmdp::platform::posix {

namespace {

uint32_t* Word(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

}  // namespace

bool FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, const Deadline& deadline,
                    bool shared) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so the deadline is never
  // recomputed from a duration.
  const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  const timespec* at = deadline.infinite() ? nullptr : &deadline.at();
  long r = syscall(SYS_futex, Word(word), op, expected, at, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int count, bool shared) {
  const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, Word(word), op, count, nullptr, nullptr, 0);
}

}  // namespace cmdp::platform::posix
