// What each backend (posix/, win32/) implements beneath the shared layer (common/): the OS work
// of every call whose arguments the shared layer looks at first. The shared layer defines the
// public calls of the seam's headers, makes the decisions both OSes must answer alike (null
// handles, null or empty names and paths, out-parameters cleared, an empty text), and calls these
// only with arguments that passed. Nothing above the seam includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/event.h"
#include "platform/file.h"
#include "platform/link.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/section.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace cmdp::platform::os {

// Sets the OS's "invalid argument" error (POSIX: errno EINVAL; Windows: ERROR_INVALID_PARAMETER),
// for a call the shared layer refuses, so that the caller never reads a stale error.
void SetInvalidArgument();

// Events and mutexes: `name` is null (a private object) or not empty; every handle is not null.
EventHandle EventCreate(const char* name, bool manualReset, bool initialState);
EventHandle EventOpen(const char* name);
bool EventSet(EventHandle h);
bool EventReset(EventHandle h);
WaitResult EventWait(EventHandle h, uint32_t timeoutMs);
WaitResult EventPeek(EventHandle h);
void EventClose(EventHandle h);

MutexHandle MutexCreate(const char* name, bool initialOwner);
MutexHandle MutexOpen(const char* name);
WaitResult MutexWait(MutexHandle h, uint32_t timeoutMs);
bool MutexRelease(MutexHandle h);
WaitResult MutexWaitRelease(MutexHandle h, uint32_t limitUs);
void MutexClose(MutexHandle h);

// Sections: `file` is not null, `name` null or not empty, `access` asks for reading or writing,
// `*mapped` is 0 already where given, views and buffers are not null.
SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size);
SectionHandle SectionOpen(uint32_t access, const char* name);
void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped);
void SectionUnmap(void* view, uint32_t mapped);
bool SectionRead(SectionHandle h, const void* view, uint32_t offset, void* dst, uint32_t size);
bool SectionWrite(SectionHandle h, void* view, uint32_t offset, const void* src, uint32_t size);
void SectionClose(SectionHandle h);

// Files: `path` is not empty; `h` is a file (neither null nor InvalidFile()).
bool PathExists(const char* path);
FileHandle FileOpenAlways(const char* path);
void FileClose(FileHandle h);

// Threads: `fn` and every handle are not null.
ThreadHandle ThreadCreateSuspended(ThreadMain fn, void* arg);
bool ThreadSetNormalPriority(ThreadHandle h);
bool ThreadResume(ThreadHandle h);
WaitResult ThreadWait(ThreadHandle h, uint32_t timeoutMs);
void ThreadClose(ThreadHandle h);
bool ThreadIsCurrent(ThreadHandle h);

// Processes: `path` is not empty and `*out` cleared; a sandboxed launch is not kOff and its
// `*result` (where given) cleared; `id` is not 0; handles, buffers and `name` are not null,
// `capacity` not 0, `name` not empty.
bool ProcessLaunchable(const char* path);
bool ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out);
bool ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec, LaunchedProcess* out,
                            SandboxResult* result);
bool ProcessResume(ProcessHandle h);
ProcessHandle ProcessOpen(ProcessId id);
bool ProcessTerminate(ProcessHandle h, uint32_t exitCode);
bool ProcessHasExited(ProcessHandle h);
WaitResult ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode);
bool ProcessEndStatus(ProcessHandle h, ProcessEnd* out);
void ProcessClose(ProcessHandle h);
bool ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity);
bool SetEnvironmentVar(const char* name, const char* value);

// Text: `len` is not 0, `text` not null, `out` empty.
bool WideToAnsi(const wchar_t* text, size_t len, std::string* out);

// Links: `link` is not null; LinkForChild's launch has a process; LinkNameFree's `name` is not
// empty; LinkCreatePair's `*host` and `*child` are null already.
LinkHandle LinkForChild(const LaunchedProcess& launched);
EventHandle LinkCreateEvent(LinkHandle link, const char* name, bool manualReset,
                            bool initialState, uint32_t tag);
MutexHandle LinkCreateMutex(LinkHandle link, const char* name, uint32_t tag);
SectionHandle LinkCreateSection(LinkHandle link, const char* name, uint32_t size, uint32_t tag);
bool LinkNameTaken(LinkHandle link);
bool LinkNameFree(LinkHandle link, const char* name);
bool LinkFlush(LinkHandle link);
bool LinkAwait(LinkHandle link, uint32_t limitMs);
EventHandle LinkTakeEvent(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);
MutexHandle LinkTakeMutex(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);
SectionHandle LinkTakeSection(LinkHandle link, const char* name, uint32_t tag, uint32_t limitMs);
bool LinkPeerAlive(LinkHandle link, ProcessId peer);
bool LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint);
ProcessId LinkChannelId(LinkHandle link);
void LinkClose(LinkHandle link);

}  // namespace cmdp::platform::os
