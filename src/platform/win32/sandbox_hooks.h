// Backend-private: what the sandbox (win32/sandbox.cpp) needs of the process and link backends.
#pragma once

#if !defined(_WIN32)
#error "win32/sandbox_hooks.h is for Windows builds"
#endif

#include <windows.h>

#include "platform/process.h"

namespace cmdp::platform::win32 {

// A launch's handle over a process the sandbox created suspended, with the job that holds it
// (closed by ProcessClose after the process handle: the job kills what it still holds). Null when
// out of memory; the caller still owns the handles then.
// `lowIntegrity`: the child runs at low integrity, and its channel's objects are labelled for it.
ProcessHandle AdoptLaunched(HANDLE process, HANDLE thread, HANDLE job, bool lowIntegrity);
// True for a launch made at low integrity: its channel's objects are labelled for it.
bool ProcessSandboxed(ProcessHandle h);
// Gives `object` (a kernel object this process created) the low mandatory label and a DACL of
// the system and the host's user alone, so that a low-integrity child of the same user, its
// groups for denial only, can open it with those rights and no one else can.
bool LabelForLowIntegrity(HANDLE object);

}  // namespace cmdp::platform::win32
