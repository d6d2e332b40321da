// Backend-private: what the sandbox (win32/sandbox.cpp) needs of the process and link backends.
#pragma once

#if !defined(_WIN32)
#error "win32/sandbox_hooks.h is for Windows builds"
#endif

#include <windows.h>

#include "platform/process.h"

namespace cmdp::platform::win32 {

// The job every launched child gets (process.cpp): unnamed, kill on close. Null when none can be
// made. The sandbox adds its limits to it, so that a child has one job whether confined or not.
HANDLE NewKillOnCloseJob();
// Creates `path` (not empty, `*out` cleared: the shared layer has seen to both) suspended, with
// `token` (null: the host's own) and in a process group and hidden console of its own, and puts
// it into `job` before it runs, breaking away from a job the host is in where jobs do not nest. Takes `job` (closed on failure, or when the child runs without it).
// `jobRequired`: a child that cannot be put into the job is ended and the launch fails; otherwise
// it runs without it. `lowIntegrity`: the child runs at low integrity, and its channel's objects
// are labelled for it. `jobRefused` (may be null) is set when a job was given and the child could
// not be put into it.
bool LaunchInJob(const wchar_t* path, HANDLE token, HANDLE job, bool jobRequired, bool lowIntegrity,
                 LaunchedProcess* out, bool* jobRefused);
// True for a launch made at low integrity: its channel's objects are labelled for it.
bool ProcessSandboxed(ProcessHandle h);
// Gives `object` (a kernel object this process created) the low mandatory label and a DACL of
// the system and the host's user alone, so that a low-integrity child of the same user, its
// groups for denial only, can open it with those rights and no one else can.
bool LabelForLowIntegrity(HANDLE object);

}  // namespace cmdp::platform::win32
