// Backend-private: the host's side of a sandboxed launch (the launcher's side is in launcher/).
#pragma once

#if defined(_WIN32)
#error "posix/sandbox.h is for POSIX builds"
#endif

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/sandbox.h"

namespace cmdp::platform::posix {

// The launcher's arguments after its own path for a sandboxed launch of `file`; false (errno
// EINVAL) when a granted path cannot be put in UTF-8 or holds a NUL.
bool SandboxArguments(const SandboxSpec& spec, const std::string& file,
                      std::vector<std::string>* args);

// Reads the launcher's records from `status` (sandbox_wire.h) until the child has said what it
// got, and reaps the launcher. `child` receives the child's id once the launcher has made it
// (0 when it made none). 0 when the child waits at the gate; otherwise an errno, and a child
// that was made has been reaped too.
int SandboxAwait(int status, pid_t launcher, SandboxMode mode, pid_t* child,
                 SandboxResult* result);

}  // namespace cmdp::platform::posix
