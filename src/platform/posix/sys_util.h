// Backend-private helpers of the POSIX platform layer built on futex.h: millisecond deadlines for
// the few calls that take a timespec, the wait for a futex word to reach a value, whole reads and
// writes at an offset, reserving file space, and keeping our descriptors off 0, 1 and 2.
#pragma once

#if defined(_WIN32)
#error "posix/sys_util.h is for POSIX builds"
#endif

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/posix/futex.h"
#include "platform/wait.h"

namespace cmdp::platform::posix {

// A descriptor of ours never stays on 0, 1 or 2: in a process started with those closed (as
// daemons run), whatever that process or a child it launches later writes to its standard
// output would land in our object. Moves `fd` (when it is one of the three) to the lowest free
// descriptor from 3 up, close-on-exec, and closes the original; -1 with errno set when no
// descriptor is left, and `fd` itself when it is -1 or already 3 or more.
inline int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// pread and pwrite of exactly `n` bytes at `offset`, retried after signals and short transfers.
// False when fewer bytes were there (the file ends sooner: errno EFAULT) or the call failed.
inline bool ReadAt(int fd, void* buf, size_t n, off_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = RetryAfterSignal([&] { return pread(fd, p, n, offset); });
    if (got < 0) return false;
    if (got == 0) {
      errno = EFAULT;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

inline bool WriteAt(int fd, const void* buf, size_t n, off_t offset) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = RetryAfterSignal([&] { return pwrite(fd, p, n, offset); });
    if (put < 0) return false;
    if (put == 0) {
      errno = EFAULT;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

// Allocates the bytes [offset, offset + length) of `fd`, growing the file to cover them, so that
// no later store into them can meet a full file system. False with errno set (ENOSPC: full).
inline bool Reserve(int fd, off_t offset, off_t length) {
  if (length <= 0) return true;
  const int rc = posix_fallocate(fd, offset, length);
  if (rc == 0) return true;
  errno = rc;
  return false;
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

// Whole milliseconds left until `deadline` (rounded up, so a wait never ends early); 0 once passed.
inline int64_t MsLeft(const Deadline& deadline) {
  timespec left = deadline.Remaining();
  return static_cast<int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
}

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
