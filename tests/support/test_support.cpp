/*
 * Starts copies of a test binary as helper processes and gives tests the timing, naming and
 * environment around them. A spawn puts the helper's name and variables into this process's own
 * environment, launches the child suspended while they are set, then resumes it. ChildProcess
 * keeps the launched handle until Reap closes it. Limits on conditions and processes go through
 * ScaledMs, so one multiplier stretches them together.
 */
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include "platform/clock.h"

namespace cmdp::test {

double TimeoutMultiplier() {
  const char* v = std::getenv("CMDP_TEST_TIMEOUT_MULTIPLIER");
  double m = v != nullptr ? std::atof(v) : 1.0;
  // atof gives 0 for text that is no number, so junk, zero and 0.5 all count as 1: limits can grow
  // but not shrink.
  return m >= 1.0 ? m : 1.0;
}

uint32_t ScaledMs(uint32_t ms) { return static_cast<uint32_t>(ms * TimeoutMultiplier()); }

bool WaitUntil(const std::function<bool()>& done, uint32_t limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(limitMs));
  while (!done()) {
    // A last look, since the condition may have come true during the sleep that ran past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  char buf[64];
  // The pid is in hex and the counter in decimal: pid 255 on the first call appends "_ff_0".
  std::snprintf(buf, sizeof(buf), "_%x_%u", static_cast<unsigned>(platform::CurrentProcessId()),
                counter.fetch_add(1));
  return prefix + buf;
}

std::string NativePath(const std::string& path) {
#if defined(_WIN32)
  if (!path.empty() && path[0] == '/') {
    std::string out = "Z:" + path;
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
#endif
  return path;
}

// Widens byte by byte without decoding, so only ASCII text keeps its meaning.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing still counts as set and gives "", not the fallback.
  return v != nullptr ? std::string(v) : fallback;
}

bool EnterPrivateShm(size_t bytes, std::string* why) {
#if defined(__linux__)
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("no mount namespace of our own (unshare: ") + std::strerror(errno) + ")";
    return false;
  }
  // Nothing mounted from here on may reach the namespace we came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  if (mount("cmdp-test", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = std::string("cannot mount a tmpfs on /dev/shm: ") + std::strerror(errno);
    return false;
  }
  return true;
#else
  (void)bytes;
  *why = "mount namespaces are a Linux thing";
  return false;
#endif
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& vars) : vars_(vars) {
  for (const auto& [k, v] : vars_) platform::SetEnvironmentVar(k.c_str(), v.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : vars_) platform::SetEnvironmentVar(k.c_str(), nullptr);
}

bool SpawnHelperFrom(const std::wstring& executable, const char* name,
                     const std::map<std::string, std::string>& env,
                     platform::LaunchedProcess* out) {
  std::map<std::string, std::string> all = env;
  // Written after the copy, so the name wins over an entry of the same key in `env`.
  all["CMDP_TEST_HELPER"] = name;
  // A helper must not shard like its parent run (gtest has read these already).
  platform::SetEnvironmentVar("GTEST_SHARD_INDEX", nullptr);
  platform::SetEnvironmentVar("GTEST_TOTAL_SHARDS", nullptr);
  // Must outlive the launch below. The environment belongs to the whole process, so spawns on
  // several threads must not overlap.
  ScopedEnv scoped(all);
  if (executable.empty() || !platform::ProcessLaunchSuspended(executable.c_str(), out)) {
    return false;
  }
  // If this fails, `out` already holds the suspended process, which is still the caller's to end;
  // ChildProcess does that in Reap.
  return platform::ProcessResume(out->process);
}

bool SpawnHelper(const char* name, const std::map<std::string, std::string>& env,
                 platform::LaunchedProcess* out) {
  return SpawnHelperFrom(platform::CurrentExecutablePath(), name, env, out);
}

ChildProcess::ChildProcess(const char* name, const std::map<std::string, std::string>& env,
                           const std::wstring& executable) {
  ok_ = SpawnHelperFrom(executable, name, env, &proc_);
}

ChildProcess::~ChildProcess() { Reap(); }

void ChildProcess::Reap() {
  if (proc_.process == nullptr) return;
  if (!platform::ProcessHasExited(proc_.process)) platform::ProcessTerminate(proc_.process, 1);
  // Termination may still be under way when the call above returns, so the wait comes before the
  // close.
  platform::ProcessWait(proc_.process, ScaledMs(10000), nullptr);
  platform::ProcessClose(proc_.process);
  // Emptying the record makes a second Reap, such as the destructor's after an explicit one,
  // return at once.
  proc_ = platform::LaunchedProcess{};
}

bool ChildProcess::LaunchSuspended(const std::wstring& path) {
  // A process already held is not overwritten: the call fails, ok() turns false, and the first
  // process stays held for Reap.
  ok_ = proc_.process == nullptr && platform::ProcessLaunchSuspended(path.c_str(), &proc_);
  return ok_;
}

bool ChildProcess::Resume() {
  ok_ = ok_ && platform::ProcessResume(proc_.process);
  return ok_;
}

bool ChildProcess::Alive() const {
  return proc_.process != nullptr && !platform::ProcessHasExited(proc_.process);
}

int64_t ChildProcess::Join(uint32_t limitMs) {
  uint32_t code = 0;
  if (proc_.process == nullptr ||
      platform::ProcessWait(proc_.process, ScaledMs(limitMs), &code) != platform::WaitResult::kSignaled) {
    return -1;
  }
  // Widened to 64 bits, so an exit code of 0xFFFFFFFF comes out as 4294967295 and not as the -1 of
  // a timeout.
  return code;
}

void ChildProcess::Kill() {
  if (proc_.process == nullptr) return;
  platform::ProcessTerminate(proc_.process, 9);
  platform::ProcessWait(proc_.process, ScaledMs(10000), nullptr);
}

}  // namespace cmdp::test
