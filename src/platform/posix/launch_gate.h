// The child side of the launch gate, written once for the launcher (launcher/cmdp_launch.cpp, its
// sandbox included) and for the fork the backend makes where the launcher cannot be found
// (process.cpp): the steps from a new process to the child's exec. Every call here is
// async-signal-safe, so that a forked copy of a threaded host may make them.
#pragma once

#if defined(_WIN32)
#error "posix/launch_gate.h is for POSIX builds"
#endif

namespace cmdp::platform::posix {

// How far a descriptor loop reaches where close_range is missing: the descriptor limit, at most
// 65536. Not async-signal-safe: asked before the fork.
int LaunchDescriptorLimit();

// Closes every descriptor from 3 up but `keepA` and `keepB` (each above 2, or -1 for none), then
// opens /dev/null on each of 0, 1 and 2 that is closed, so that neither the host's descriptors
// reach the child nor its first objects land on its standard streams. `limit` is
// LaunchDescriptorLimit(). False, with errno set, when the standard streams cannot be made whole.
bool LaunchDescriptorsPrepare(int keepA, int keepB, int limit);

// Writes `err` to the exec-status pipe `status`, where the host reads it as the launch's errno,
// and leaves with 127.
[[noreturn]] void LaunchFail(int status, int err);

// Waits at the gate: reads the host's one byte from `gate`, leaving with 127 when the gate closes
// without it (the host let go of the child before resuming it). Then puts the gate on
// kLaunchLinkDescriptor (link.h), open across the exec, as the child's end of its link, and
// executes `path`. `status` is close-on-exec, so the host reads EOF from it once the exec has
// worked; an exec that fails is reported there (LaunchFail).
[[noreturn]] void LaunchAtGate(int gate, int status, const char* path, char* const argv[],
                               char* const envp[]);

}  // namespace cmdp::platform::posix
