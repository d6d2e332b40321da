// ktLaunchSettings: what the next launch runs, the child path and the sandbox, as the host set
// them (SetChildPath, SetSandbox), and the test of the path that Start and EnsureStarted make.
#pragma once

#include <string>

#include "platform/lock.h"
#include "platform/sandbox.h"
#include "platform/thread_annotations.h"

namespace cmdp {

// One launch's settings, copied out in one piece: the path in the form the launch takes, and the
// sandbox it runs in.
struct ktLaunchSpec {
  std::wstring path;
  platform::SandboxSpec sandbox;
};

class ktLaunchSettings {
 public:
  // The path becomes a copy of `path`, or empty when it is null. Its ANSI form, which the test
  // of the path takes, is made here, once.
  void SetPath(const wchar_t* path) CMDP_EXCLUDES(lock_);
  void SetSandbox(platform::SandboxSpec spec) CMDP_EXCLUDES(lock_);
  // ChildPathUsable: false when the path is empty or has no ANSI form; otherwise true only when a
  // file or directory of that name exists. Whether the file can be run is the launch's to find.
  bool Usable() CMDP_EXCLUDES(lock_);
  // The settings for a launch, when the path is usable; false, with `out` left as it was,
  // otherwise. The test and the copy are made under one hold, so the launch runs the path tested.
  bool Snapshot(ktLaunchSpec* out) CMDP_EXCLUDES(lock_);

 private:
  bool UsableLocked() CMDP_REQUIRES(lock_);

  // Taken alone: nothing else is taken while it is held.
  platform::Mutex lock_;
  std::wstring path_ CMDP_GUARDED_BY(lock_);
  std::string ansiPath_ CMDP_GUARDED_BY(lock_);
  bool ansiOk_ CMDP_GUARDED_BY(lock_) = false;
  platform::SandboxSpec sandbox_ CMDP_GUARDED_BY(lock_);
};

}  // namespace cmdp
