// The launch gate: started by posix_spawn in place of a child, it waits until the host resumes
// it, then executes the child in its own process, which keeps the process id the host was
// given. posix_spawn costs the same whatever the host's size, where a fork copies its page tables.
//
//   cmdp-launch <path>   with the gate on descriptor 3 and the exec-status pipe on descriptor 4
//   cmdp-launch --sandbox ... <path>   the same, the child confined first (sandbox_wire.h; Linux)
//
// Nothing of the child runs before the host writes one byte to the gate; when the gate closes
// without it, the launcher leaves. The gate is the child's end of its link to the host
// (platform/link.h): it stays open on descriptor 3 across the exec, and the host hands the child
// its channel over it once it has run. An exec failure is written to the status pipe as an errno.
// A host running with descriptors 0, 1 or 2 closed hands them on closed: each is opened on
// /dev/null first, or the child's first objects would take them and its output land there.
#if defined(_WIN32)
#error "the launcher is for POSIX builds"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#if defined(__linux__)
#include "sandbox.h"
#include "sandbox_wire.h"
#endif

extern char** environ;

namespace {

constexpr int kGateFd = 3;
constexpr int kStatusFd = 4;

void CloseFrom(int first) {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0) == 0) return;
#endif
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = first; fd < limit; ++fd) close(fd);
}

// Opens /dev/null on each of 0, 1 and 2 that is closed; false when that cannot be done.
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

int main(int argc, char** argv) {
  const bool sandboxed = argc > 2 && std::strcmp(argv[1], "--sandbox") == 0;
  if (argc != 2 && !sandboxed) return 127;
  if (!StdioOnDevNull()) {
    int err = errno;
    ssize_t ignored = write(kStatusFd, &err, sizeof(err));
    (void)ignored;
    _exit(127);
  }
  // Whatever the host left open without close-on-exec stays here, not in the child.
  CloseFrom(kStatusFd + 1);
  // The status pipe must close on the child's exec, so that the host reads EOF once it worked.
  if (fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  if (sandboxed) {
#if defined(__linux__)
    cmdp::launcher::RunSandboxed(argc, argv);
#else
    int err = ENOSYS;
    ssize_t ignored = write(kStatusFd, &err, sizeof(err));
    (void)ignored;
    _exit(127);
#endif
  }
  char go = 0;
  ssize_t n;
  do {
    n = read(kGateFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) _exit(127);  // the host let go before resuming us
  char* childArgv[] = {argv[1], nullptr};
  execve(argv[1], childArgv, environ);
  int err = errno;
  ssize_t ignored = write(kStatusFd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}
