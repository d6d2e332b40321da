// Processes above the backends: what a launch, a wait or a look at a process is given is
// checked once for both OSes, and the out-parameters are cleared before any of it.
#include "platform/process.h"

#include "platform/common/refuse.h"
#include "platform/sandbox.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

namespace {

// Clears `*out` and says whether a launch of `path` may go ahead.
bool LaunchArguments(const wchar_t* path, LaunchedProcess* out) {
  if (out == nullptr) return false;
  *out = LaunchedProcess{};
  return path != nullptr && *path != L'\0';
}

}  // namespace

bool ProcessLaunchable(const char* path) {
  return Named(path) ? os::ProcessLaunchable(path) : Refuse(false);
}

bool ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out) {
  if (!LaunchArguments(path, out)) return Refuse(false);
  return os::ProcessLaunchSuspended(path, out);
}

bool ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec, LaunchedProcess* out,
                            SandboxResult* result) {
  if (result != nullptr) *result = SandboxResult{};
  if (spec.mode == SandboxMode::kOff) return ProcessLaunchSuspended(path, out);
  if (!LaunchArguments(path, out)) return Refuse(false);
  return os::ProcessLaunchSandboxed(path, spec, out, result);
}

bool ProcessResume(ProcessHandle h) { return h != nullptr ? os::ProcessResume(h) : Refuse(false); }

ProcessHandle ProcessOpen(ProcessId id) {
  return id != 0 ? os::ProcessOpen(id) : Refuse<ProcessHandle>(nullptr);
}

bool ProcessTerminate(ProcessHandle h, uint32_t exitCode) {
  return h != nullptr ? os::ProcessTerminate(h, exitCode) : Refuse(false);
}

bool ProcessHasExited(ProcessHandle h) { return h != nullptr && os::ProcessHasExited(h); }

WaitResult ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode) {
  return h != nullptr ? os::ProcessWait(h, timeoutMs, exitCode) : Refuse(WaitResult::kFailed);
}

bool ProcessEndStatus(ProcessHandle h, ProcessEnd* out) {
  return h != nullptr && out != nullptr ? os::ProcessEndStatus(h, out) : Refuse(false);
}

void ProcessClose(ProcessHandle h) {
  if (h != nullptr) os::ProcessClose(h);
}

bool ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity) {
  if (id == 0 || buf == nullptr || capacity == 0) return Refuse(false);
  return os::ProcessModuleBaseName(id, buf, capacity);
}

bool SetEnvironmentVar(const char* name, const char* value) {
  return Named(name) ? os::SetEnvironmentVar(name, value) : Refuse(false);
}

}  // namespace cmdp::platform
