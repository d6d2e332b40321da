// The launch settings: the child path, its ANSI form and the sandbox, under one lock.
#include "controller/ktLaunchSettings.h"

#include <utility>

#include "controller/ktAnsiTicks.h"
#include "platform/file.h"

namespace cmdp {

void ktLaunchSettings::SetPath(const wchar_t* path) {
  std::wstring wide = path != nullptr ? path : L"";
  bool ok = false;
  std::string ansi = ToAnsi(wide, &ok);
  platform::MutexLock hold(lock_);
  path_ = std::move(wide);
  ansiPath_ = std::move(ansi);
  ansiOk_ = ok;
}

void ktLaunchSettings::SetSandbox(platform::SandboxSpec spec) {
  platform::MutexLock hold(lock_);
  sandbox_ = std::move(spec);
}

bool ktLaunchSettings::UsableLocked() {
  return !path_.empty() && ansiOk_ && platform::PathExists(ansiPath_.c_str());
}

bool ktLaunchSettings::Usable() {
  platform::MutexLock hold(lock_);
  return UsableLocked();
}

bool ktLaunchSettings::Snapshot(ktLaunchSpec* out) {
  platform::MutexLock hold(lock_);
  if (!UsableLocked()) return false;
  out->path = path_;
  out->sandbox = sandbox_;
  return true;
}

}  // namespace cmdp
