// Shared test helpers: helper processes (the test binary re-run with CMDP_TEST_HELPER set),
// deadlines scaled for slow or sanitized runs, unique object names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/process.h"

namespace cmdp::test {

// CMDP_TEST_TIMEOUT_MULTIPLIER (default 1) scales every limit a test waits for.
double TimeoutMultiplier();
uint32_t ScaledMs(uint32_t ms);

// Polls `done` every few milliseconds until it holds or `limitMs` (scaled) has passed.
bool WaitUntil(const std::function<bool()>& done, uint32_t limitMs);

// A name unique to this process and call: prefix, pid, counter.
std::string UniqueName(const std::string& prefix);

// A path of the build as the OS under test spells it (under Wine, "/x/y" becomes "Z:\x\y").
std::string NativePath(const std::string& path);
std::wstring Widen(const std::string& s);

// Registers a helper body, run when the test binary starts with CMDP_TEST_HELPER=name.
// Its result is the helper process's exit code.
using HelperMain = int (*)();
bool RegisterHelper(const char* name, HelperMain fn);
#define CMDP_TEST_HELPER(name)                                                          \
  static int name##_HelperMain();                                                       \
  static const bool name##_registered = ::cmdp::test::RegisterHelper(#name, name##_HelperMain); \
  static int name##_HelperMain()

// Starts this test binary as helper `name`, with extra environment variables; resumed.
// The caller owns `out->process`.
bool SpawnHelper(const char* name, const std::map<std::string, std::string>& env,
                 platform::LaunchedProcess* out);

// The same, from another copy of the test binary (on Linux, one with no launcher beside it
// starts its children by fork).
bool SpawnHelperFrom(const std::wstring& executable, const char* name,
                     const std::map<std::string, std::string>& env, platform::LaunchedProcess* out);

// A process a test started (a helper, the test child, the sample child): killed if it is still
// running when the object goes, then waited for and closed, so that no test leaves a child
// behind or unreaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  // A test binary (this one unless `executable` names another copy) re-run as helper `name`
  // (SpawnHelperFrom); ok() says whether it started.
  ChildProcess(const char* name, const std::map<std::string, std::string>& env,
               const std::wstring& executable = platform::CurrentExecutablePath());
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `path` suspended (ProcessLaunchSuspended), to be resumed with Resume().
  bool LaunchSuspended(const std::wstring& path);
  bool Resume();

  // Started (and resumed, once Resume has been called).
  bool ok() const { return ok_; }
  platform::ProcessHandle process() const { return proc_.process; }
  platform::ProcessId id() const { return proc_.id; }
  const platform::LaunchedProcess& launched() const { return proc_; }
  bool Alive() const;
  // The exit code once the process has ended within `limitMs` (scaled), else -1 (it goes on).
  int64_t Join(uint32_t limitMs = 10000);
  // Ends it and waits for it to be gone; its handle stays open (on POSIX: not reaped) until the
  // object goes.
  void Kill();
  // What the destructor does, now: ends it if it still runs, waits, closes (on POSIX: reaps).
  void Reap();

 private:
  platform::LaunchedProcess proc_;
  bool ok_ = false;
};

// The exit code of a helper that cannot set up what its test needs; it prints why.
inline constexpr int kHelperSkipped = 77;
// The exit code of a test binary asked to run a helper it does not have: a code no helper
// returns, and not the 127 of an executable that could not be started.
inline constexpr int kHelperNotFound = 98;

// Linux, in a helper: a mount namespace of this process's own with a fresh tmpfs of `bytes` at
// /dev/shm, where the platform layer keeps its objects, so that a test can fill or crowd it
// without touching anyone else's files. It holds for the calling thread and whatever that thread
// starts later: call it first. False, with the reason, where it cannot be made (no privilege for
// mount namespaces, another OS).
bool EnterPrivateShm(size_t bytes, std::string* why);

// Sets environment variables for the scope of the object (children launched meanwhile see them).
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::string> vars_;
};

// Helper-side: the value of an environment variable, or `fallback`.
std::string EnvOr(const char* name, const std::string& fallback);

}  // namespace cmdp::test
