// Backend-private helpers for our own descriptors: keeping them off 0, 1 and 2, whole reads and
// writes at an offset, and reserving file space.
#pragma once

#if defined(_WIN32)
#error "posix/descriptor.h is for POSIX builds"
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/retry.h"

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

}  // namespace cmdp::platform::posix
