// Child processes: launch suspended, resume, terminate, and the base name of a process's
// executable.
//
// A launched child runs none of its own code until ProcessResume. While the launch's handle is
// open the child's id cannot pass to another process (POSIX: the child is not reaped before
// ProcessClose; a child still running then is reaped later by the backend, at the next launch or
// close, so no zombie outlives its replacement).
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>

#include "platform/wait.h"

namespace cmdp::platform {

// Must match DWORD.
using ProcessId = uint32_t;

struct ProcessObject;
using ProcessHandle = ProcessObject*;

struct LaunchedProcess {
  ProcessHandle process = nullptr;
  ProcessId id = 0;
};

// True when `path` (in the form the file checks take, file.h) names a file a launch may run:
// POSIX: a regular file with the execute right for us; Windows: an existing file that is not a
// directory, since there only the launch can tell a program from any other file. The one answer
// to "can this file be launched": the POSIX launch asks it too, before it starts anything.
bool ProcessLaunchable(const char* path);

// Launches exactly the file `path` names, with the path (quoted on Windows) as its whole command
// line, hidden, suspended, inheriting no handle or descriptor of the host (POSIX: but its end of
// the launch's link on descriptor 3, link.h), with the host's environment and current directory. False when the file cannot be executed.
bool ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out);
// Lets a suspended child run. False when it cannot be resumed (it died meanwhile).
bool ProcessResume(ProcessHandle h);
// Opens a process by id for termination and inspection; null when it cannot be opened.
ProcessHandle ProcessOpen(ProcessId id);
bool ProcessTerminate(ProcessHandle h, uint32_t exitCode);
// True once the process has ended (exited, killed, or a zombie not reaped yet).
bool ProcessHasExited(ProcessHandle h);
// Waits until the process has ended. kSignaled then; `exitCode` (optional) receives its exit code
// (POSIX: 128 + the signal number when a signal ended it).
WaitResult ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode);
void ProcessClose(ProcessHandle h);

// How an ended process ended: the code it exited with or, on POSIX, the signal that ended it
// (Windows has no signals: a terminated process exits with the code it was given).
struct ProcessEnd {
  bool signaled = false;
  uint32_t value = 0;  // the exit code, or the signal number when `signaled`
};
// True, with `out` filled, once a process launched by ProcessLaunchSuspended has ended; false
// while it runs, and for a process opened by id (whose end is its parent's to learn).
bool ProcessEndStatus(ProcessHandle h, ProcessEnd* out);

// Writes the base name of the executable of process `id` (of either bitness, on Windows) into
// `buf`, NUL terminated, and returns true; returns false and leaves `buf` as it was when the process cannot
// be opened or has ended.
bool ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity);

ProcessId CurrentProcessId();
// The full path of the running executable (empty when it cannot be found).
std::wstring CurrentExecutablePath();
// Sets (or, with a null value, removes) a variable of this process's environment, which children
// launched afterwards inherit.
bool SetEnvironmentVar(const char* name, const char* value);

}  // namespace cmdp::platform
