// The child side of the launch gate (launch_gate.h): async-signal-safe calls only.
#if defined(_WIN32)
#error "posix/launch_gate.cpp is for POSIX builds"
#endif

#include "platform/posix/launch_gate.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "platform/link.h"

namespace cmdp::platform::posix {

namespace {

constexpr int kMaxLoopDescriptor = 65536;

// Closes every descriptor from `first` to `last`: close_range where the kernel has it, a loop up
// to `limit` otherwise.
void CloseRange(int first, int last, int limit) {
  if (first > last) return;
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) {
    return;
  }
#endif
  for (int fd = first; fd <= last && fd < limit; ++fd) close(fd);
}

bool StdioOnDevNull() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null;
    do {
      null = open("/dev/null", O_RDWR | O_NOCTTY);
    } while (null < 0 && errno == EINTR);
    if (null < 0) return false;
    // The lowest free descriptor: `fd` itself, since every one below it is open.
    if (null != fd) {
      if (dup2(null, fd) != fd) return false;
      close(null);
    }
  }
  return true;
}

}  // namespace

int LaunchDescriptorLimit() {
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(kMaxLoopDescriptor)) {
    return static_cast<int>(rl.rlim_cur);
  }
  return kMaxLoopDescriptor;
}

bool LaunchDescriptorsPrepare(int keepA, int keepB, int limit) {
  int lo = keepA < keepB ? keepA : keepB;
  int hi = keepA < keepB ? keepB : keepA;
  if (lo < 3) lo = hi;  // one kept, or none
  if (hi < 3) {
    CloseRange(3, INT_MAX, limit);
  } else if (lo == hi) {
    CloseRange(3, hi - 1, limit);
    CloseRange(hi + 1, INT_MAX, limit);
  } else {
    CloseRange(3, lo - 1, limit);
    CloseRange(lo + 1, hi - 1, limit);
    CloseRange(hi + 1, INT_MAX, limit);
  }
  return StdioOnDevNull();
}

void LaunchFail(int status, int err) {
  ssize_t ignored = write(status, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

void LaunchAtGate(int gate, int status, const char* path, char* const argv[],
                  char* const envp[]) {
  char go = 0;
  ssize_t n;
  do {
    n = read(gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(127);  // the host let go before resuming us
  // The status pipe must not be where the gate goes.
  if (status == kLaunchLinkDescriptor) {
    status = fcntl(status, F_DUPFD_CLOEXEC, kLaunchLinkDescriptor + 1);
    if (status < 0) _exit(127);
  }
  if (gate != kLaunchLinkDescriptor) {
    if (dup2(gate, kLaunchLinkDescriptor) != kLaunchLinkDescriptor) LaunchFail(status, errno);
    close(gate);
  } else if (fcntl(gate, F_SETFD, 0) != 0) {
    LaunchFail(status, errno);
  }
  execve(path, argv, envp);
  LaunchFail(status, errno);
}

}  // namespace cmdp::platform::posix
