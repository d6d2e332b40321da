// The sandbox of a Windows child (stub until the job and the token are made).
#if !defined(_WIN32)
#error "win32/sandbox.cpp is for Windows builds"
#endif

#include "platform/sandbox.h"

#include <windows.h>

namespace cmdp::platform {

namespace {
constexpr int32_t kJob = 0x1000, kRestrictedToken = 0x2000, kLowIntegrity = 0x4000;
}

int32_t SandboxLayersOfPlatform() { return kJob | kRestrictedToken | kLowIntegrity; }

bool ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec, LaunchedProcess* out,
                            SandboxResult* result) {
  if (result != nullptr) *result = SandboxResult{};
  if (spec.mode == SandboxMode::kOff) return ProcessLaunchSuspended(path, out);
  if (result != nullptr) result->refused = SandboxLayersOfPlatform();
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace cmdp::platform
