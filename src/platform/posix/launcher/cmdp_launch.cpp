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

#include <cstring>

#include "platform/posix/launch_gate.h"

#if defined(__linux__)
#include "sandbox.h"
#include "sandbox_wire.h"
#endif

extern char** environ;

namespace {

constexpr int kGateFd = 3;
constexpr int kStatusFd = 4;

}  // namespace

int main(int argc, char** argv) {
  using namespace cmdp::platform::posix;
  const bool sandboxed = argc > 2 && std::strcmp(argv[1], "--sandbox") == 0;
  if (argc != 2 && !sandboxed) return 127;
  // Whatever the host left open without close-on-exec stays here, not in the child.
  if (!LaunchDescriptorsPrepare(kGateFd, kStatusFd, LaunchDescriptorLimit())) {
    LaunchFail(kStatusFd, errno);
  }
  // The status pipe must close on the child's exec, so that the host reads EOF once it worked.
  if (fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  if (sandboxed) {
#if defined(__linux__)
    cmdp::launcher::RunSandboxed(argc, argv);
#else
    LaunchFail(kStatusFd, ENOSYS);
#endif
  }
  char* childArgv[] = {argv[1], nullptr};
  LaunchAtGate(kGateFd, kStatusFd, argv[1], childArgv, environ);
}
