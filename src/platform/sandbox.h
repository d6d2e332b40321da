// The sandbox a child may be launched in: what the host asks for, and what the launch got.
//
// The layers are the ktSandboxLayer bits of cmdProcess.h; each backend makes those of its
// platform (posix: in the launcher, before the child's first instruction; win32: a job, a
// restricted token at low integrity).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace cmdp::platform {

enum class SandboxMode : int32_t {
  kOff = 0,
  kOn = 1,       // every layer of the platform, or no launch
  kAllowed = 2,  // what the system allows, said in SandboxResult
};

struct SandboxSpec {
  SandboxMode mode = SandboxMode::kOff;
  uint32_t memoryMiB = 0;    // 0: no limit
  uint32_t descriptors = 0;  // 0: no limit
  uint32_t cpuSeconds = 0;   // 0: no limit
  uint32_t processes = 0;    // 0: no limit
  std::vector<std::wstring> grants;  // read (beneath, for a folder)
};

struct SandboxResult {
  int32_t layers = 0;   // made
  int32_t refused = 0;  // asked for and refused by the system
};

// Every layer a launch asks for on this platform.
int32_t SandboxLayersOfPlatform();

// ProcessLaunchSuspended, in the sandbox `spec` describes (kOff: exactly ProcessLaunchSuspended).
// `result` (optional) receives what was made and what was refused, whether or not the launch
// went ahead. False when the child cannot be launched, and false for kOn when a layer was
// refused (errno EPERM, or what the system said); for kAllowed a refused layer is only reported.
bool ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec, LaunchedProcess* out,
                            SandboxResult* result);

}  // namespace cmdp::platform
