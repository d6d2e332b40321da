// Child processes: a launcher spawned to a gate (a fork where it cannot be found), exec on resume;
// exits seen without reaping; module names from /proc.
#if defined(_WIN32)
#error "posix/process.cpp is for POSIX builds"
#endif

#include "platform/process.h"

#include "platform/common/backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/link.h"
#include "platform/posix/deadline.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/handed.h"
#include "platform/posix/launch_gate.h"
#include "platform/posix/retry.h"
#include "platform/posix/sandbox.h"
#include "platform/posix/shm_object.h"
#include "platform/posix/utf8.h"
#include "platform/text.h"

extern char** environ;

namespace cmdp::platform {

struct ProcessObject {
  pid_t pid = 0;
  bool ours = false;  // our child: waitable, and reaped by us only after ProcessClose
  int gate = -1;      // our end of the resume gate (the link's socket) until ProcessResume
  int execStatus = -1;  // read end of the exec-failure pipe until ProcessResume
  int pidfd = -1;       // readable once the process has ended, where the kernel offers it
  std::atomic<bool> ended{false};
  std::atomic<uint32_t> exitCode{0};
  std::atomic<bool> signaled{false};    // set with exitCode, before `ended`
  std::atomic<bool> statusKnown{false};  // exitCode and signaled came from waitid
};

namespace {

// Children closed while still running, reaped (without waiting) at every later launch and close.
std::mutex& PendingLock() {
  static std::mutex m;
  return m;
}

std::vector<pid_t>& Pending() {
  static auto* pending = new std::vector<pid_t>;
  return *pending;
}

// Returns how many children it reaped.
size_t ReapPending() {
  std::lock_guard<std::mutex> guard(PendingLock());
  auto& pending = Pending();
  const size_t before = pending.size();
  pending.erase(std::remove_if(pending.begin(), pending.end(),
                               [](pid_t pid) {
                                 pid_t rc = posix::RetryAfterSignal(
                                     [&] { return waitpid(pid, nullptr, WNOHANG); });
                                 return rc == pid || (rc < 0 && errno == ECHILD);
                               }),
                pending.end());
  return before - pending.size();
}

int PidfdOpen(pid_t pid) {
#if defined(SYS_pidfd_open)
  return posix::AboveStdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The child side of a launch, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const char* path, char* const argv[], char* const envp[], int gate,
                           int execStatus, int fdLimit) {
  // Nothing of the host's survives but what the exec needs: the gate (closed on exec anyway) and
  // the exec-status pipe (close-on-exec, so the host reads EOF once the exec has worked). Both
  // are above 2 (AboveStdio), so that 0 to 2 can be made whole.
  if (!posix::LaunchDescriptorsPrepare(gate, execStatus, fdLimit)) {
    posix::LaunchFail(execStatus, errno);
  }

  // A fresh start: default dispositions (the host's handlers mean nothing here), no mask.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // A process group of its own (the host sets it too, whichever comes first): the terminal's
  // signals to the host's group (Ctrl-C, Ctrl-\, Ctrl-Z) never reach it, and its own descendants
  // can be ended with it.
  setpgid(0, 0);

  posix::LaunchAtGate(gate, execStatus, path, argv, envp);
}

ProcessHandle NewHandle() { return new (std::nothrow) ProcessObject; }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

uint32_t CodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  return 128u + static_cast<uint32_t>(info.si_status);
}

// True once the process has ended; our child's exit code is recorded, the zombie left alone.
bool CheckEnded(ProcessHandle h) {
  if (h->ended.load(std::memory_order_acquire)) return true;
  if (h->ours) {
    siginfo_t info = {};
    int rc = posix::RetryAfterSignal(
        [&] { return waitid(P_PID, static_cast<id_t>(h->pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (rc == 0 && info.si_pid == h->pid) {
      h->exitCode.store(CodeOf(info), std::memory_order_relaxed);
      h->signaled.store(info.si_code != CLD_EXITED, std::memory_order_relaxed);
      h->statusKnown.store(true, std::memory_order_relaxed);
      h->ended.store(true, std::memory_order_release);
      return true;
    }
    if (rc == 0) return false;
    // ECHILD: someone else reaped it; it has ended either way.
  } else if (h->pidfd >= 0) {
    pollfd p = {h->pidfd, POLLIN, 0};
    int rc = posix::RetryAfterSignal([&] { return poll(&p, 1, 0); });
    if (rc == 0) return false;
  } else if (kill(h->pid, 0) == 0 || errno == EPERM) {
    // Without a pidfd only the pid can be asked; a zombie still answers, so look at its state.
    char statPath[64];
    std::snprintf(statPath, sizeof(statPath), "/proc/%d/stat", static_cast<int>(h->pid));
    FILE* f = std::fopen(statPath, "re");
    if (f != nullptr) {
      char buf[512];
      size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      const char* close = std::strrchr(buf, ')');
      if (close == nullptr || close[1] != ' ' || close[2] != 'Z') return false;
    }
  }
  h->ended.store(true, std::memory_order_release);
  return true;
}

// The launch gate executable, "cmdp-launch": beside the module holding this code (the library, or
// an executable it is linked into), where the build installed it relative to the library
// (CMDP_LAUNCHER_FROM_LIB, the install's choice), in ../libexec and ../libexec/cmdProcess from
// there (where distributions put helper programs), or beside the running executable; empty when
// there is none.
#if !defined(CMDP_LAUNCHER_FROM_LIB)
#define CMDP_LAUNCHER_FROM_LIB ""
#endif
const std::string& LauncherPath() {
  static const std::string path = [] {
    std::vector<std::string> dirs;
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void*>(&LauncherPath), &info) != 0 && info.dli_fname != nullptr) {
      std::string module(info.dli_fname);
      const size_t slash = module.rfind('/');
      const std::string dir = slash == std::string::npos ? "./" : module.substr(0, slash + 1);
      dirs.push_back(dir);
      const std::string installed = CMDP_LAUNCHER_FROM_LIB;
      if (!installed.empty()) dirs.push_back(dir + installed + "/");
      dirs.push_back(dir + "../libexec/");
      dirs.push_back(dir + "../libexec/cmdProcess/");
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
      std::string exe(self, static_cast<size_t>(n));
      dirs.push_back(exe.substr(0, exe.rfind('/') + 1));
    }
    for (const std::string& d : dirs) {
      const std::string candidate = d + "cmdp-launch";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
  }();
  return path;
}

// Moves `fd` to a descriptor above the two the launcher expects, so that placing one of them
// cannot overwrite the other and every dup2 clears close-on-exec.
bool MoveAbove(int* fd, int floor) {
  if (*fd > floor) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, floor + 1);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

// Starts the launcher for `file` with the gate on descriptor 3 and the status pipe on 4, default
// signal dispositions and an empty mask. posix_spawn does not copy the host's memory map, so the
// cost stays the same however large the host is. 0 when it cannot run.
pid_t SpawnLauncher(const std::string& launcher, const std::vector<std::string>& args, int gate,
                    int status) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return 0;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return 0;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child's own process group (see RunChild): set before the launcher runs, and kept by the
  // exec that makes the launcher the child.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_adddup2(&fa, gate, 3);
  posix_spawn_file_actions_adddup2(&fa, status, 4);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launcher.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, launcher.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

}  // namespace

bool os::ProcessLaunchable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  return access(path, X_OK) == 0;
}

namespace {

// A launch (of a path that is not empty, `*out` cleared); `sandbox` (null: none) goes through
// the launcher, which makes the child confined.
bool Launch(const wchar_t* path, const SandboxSpec* sandbox, LaunchedProcess* out,
            SandboxResult* result) {
  ReapPending();
  std::string file;
  if (!WideToAnsi(path, wcslen(path), &file)) return false;
  if (!os::ProcessLaunchable(file.c_str())) return false;

  ProcessHandle h = NewHandle();
  if (h == nullptr) return false;
  // Everything the child needs is made before the fork; after it, no allocation.
  std::vector<char> argv0(file.begin(), file.end());
  argv0.push_back('\0');
  char* argv[] = {argv0.data(), nullptr};
  const int fdLimit = posix::LaunchDescriptorLimit();
  int gate[2];
  int status[2];
  // None of ours may stay on 0 to 2 (a host running with them closed).
  auto aboveStdio = [](int (&pair)[2]) {
    pair[0] = posix::AboveStdio(pair[0]);
    pair[1] = posix::AboveStdio(pair[1]);
    if (pair[0] >= 0 && pair[1] >= 0) return true;
    const int saved = errno;
    if (pair[0] >= 0) close(pair[0]);
    if (pair[1] >= 0) close(pair[1]);
    errno = saved;
    return false;
  };
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, gate) != 0 || !aboveStdio(gate)) {
    delete h;
    return false;
  }
  if (pipe2(status, O_CLOEXEC) != 0 || !aboveStdio(status)) {
    int saved = errno;
    close(gate[0]);
    close(gate[1]);
    delete h;
    errno = saved;
    return false;
  }

  pid_t pid = 0;
  int forkErr = 0;
  const std::string& launcher = LauncherPath();
  std::vector<std::string> args{file};
  bool argsMade = sandbox == nullptr || posix::SandboxArguments(*sandbox, file, &args);
  if (argsMade && !launcher.empty() && MoveAbove(&gate[1], 4) && MoveAbove(&status[1], 4)) {
    pid = SpawnLauncher(launcher, args, gate[1], status[1]);
  }
  // Only the launcher confines: without it a sandboxed launch fails.
  if (pid == 0 && sandbox != nullptr) {
    pid = -1;
    forkErr = argsMade ? ENOENT : EINVAL;
    if (result != nullptr) result->refused = SandboxLayersOfPlatform();
  }
  if (pid == 0) {
    // No launcher: fork to the gate ourselves. No signal handler of the host may run in the
    // child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = fork();
    if (pid == 0) RunChild(argv[0], argv, environ, gate[1], status[1], fdLimit);
    forkErr = errno;
    // The child does it too; whichever comes first, the group is there before it runs anything.
    if (pid > 0) setpgid(pid, pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  close(gate[1]);
  close(status[1]);
  if (pid < 0) {
    close(gate[0]);
    close(status[0]);
    delete h;
    errno = forkErr;
    return false;
  }
  if (sandbox != nullptr) {
    // The child is the launcher's clone, and the host's own child; the launcher has gone.
    pid_t child = 0;
    SandboxResult got;
    const int err = posix::SandboxAwait(status[0], pid, sandbox->mode, &child, &got);
    if (result != nullptr) *result = got;
    if (err != 0) {
      close(gate[0]);
      close(status[0]);
      delete h;
      errno = err;
      return false;
    }
    pid = child;
  }
  h->pid = pid;
  h->ours = true;
  h->gate = gate[0];
  h->execStatus = status[0];
  h->pidfd = PidfdOpen(pid);
  out->process = h;
  out->id = static_cast<ProcessId>(pid);
  return true;
}

}  // namespace

bool os::ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out) {
  return Launch(path, nullptr, out, nullptr);
}

bool os::ProcessLaunchSandboxed(const wchar_t* path, const SandboxSpec& spec,
                                LaunchedProcess* out, SandboxResult* result) {
  return Launch(path, &spec, out, result);
}

bool os::ProcessResume(ProcessHandle h) {
  if (h->gate < 0) return false;
  const char go = 1;
  ssize_t n = posix::RetryAfterSignal([&] { return send(h->gate, &go, 1, MSG_NOSIGNAL); });
  CloseFd(h->gate);
  if (n != 1) {
    CloseFd(h->execStatus);
    return false;
  }
  // EOF once the exec has closed the pipe; an errno when it failed.
  int err = 0;
  ssize_t got = posix::RetryAfterSignal([&] { return read(h->execStatus, &err, sizeof(err)); });
  CloseFd(h->execStatus);
  if (got == static_cast<ssize_t>(sizeof(err))) {
    errno = err;
    return false;
  }
  return true;
}

ProcessHandle os::ProcessOpen(ProcessId id) {
  auto pid = static_cast<pid_t>(id);
  if (pid <= 0 || static_cast<ProcessId>(pid) != id) {
    errno = EINVAL;
    return nullptr;
  }
  // Only a process we may signal can be terminated, so only that one can be opened.
  if (kill(pid, 0) != 0) return nullptr;
  ProcessHandle h = NewHandle();
  if (h == nullptr) return nullptr;
  h->pid = pid;
  // A pidfd pins the process: a later kill can never reach another one that got the same id.
  h->pidfd = PidfdOpen(pid);
  return h;
}

constexpr uint32_t kTerminateWaitMs = 1000;

// Our child leads a process group of its own (ProcessLaunchSuspended). Until it is reaped its
// pid, and so the group's id, cannot pass to anyone else; once it is, the group lives on only
// while a member does, and a member is a descendant. So a kill of the group before the reap
// reaches this child's processes and nobody else's.
void KillGroupOf(ProcessHandle h) {
  if (h->ours && h->pid > 0) kill(-h->pid, SIGKILL);
}

bool os::ProcessTerminate(ProcessHandle h, uint32_t /*exitCode*/) {
  if (h->ours) {
    // Not reaped while the handle is open, so the pid is still this child's. Its descendants in
    // its group go too, whether or not it is still there itself.
    KillGroupOf(h);
    if (CheckEnded(h)) return true;
    if (kill(h->pid, SIGKILL) != 0 && errno != ESRCH) return false;
    // SIGKILL is delivered asynchronously; wait briefly so that the child is gone (and can be
    // reaped) when this returns, as callers who close the handle next expect.
    platform::ProcessWait(h, kTerminateWaitMs, nullptr);
    return true;
  }
#if defined(SYS_pidfd_send_signal)
  if (h->pidfd >= 0) {
    if (syscall(SYS_pidfd_send_signal, h->pidfd, SIGKILL, nullptr, 0) == 0) return true;
    return errno == ESRCH;
  }
#endif
  return kill(h->pid, SIGKILL) == 0;
}

bool os::ProcessHasExited(ProcessHandle h) { return CheckEnded(h); }

WaitResult os::ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode) {
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
  uint32_t pauseMs = 1;
  for (;;) {
    if (CheckEnded(h)) {
      if (exitCode != nullptr) *exitCode = h->exitCode.load(std::memory_order_relaxed);
      return WaitResult::kSignaled;
    }
    int leftMs = -1;
    if (!deadline.infinite()) {
      if (deadline.Passed()) return WaitResult::kTimeout;
      leftMs = static_cast<int>(std::min<int64_t>(posix::MsLeft(deadline), INT_MAX));
    }
    if (h->pidfd >= 0) {
      // The pidfd turns readable when the process ends: no polling.
      pollfd p = {h->pidfd, POLLIN, 0};
      if (poll(&p, 1, leftMs) < 0 && errno != EINTR) return WaitResult::kFailed;
    } else {
      uint32_t sleepMs = leftMs < 0 ? pauseMs : std::min<uint32_t>(pauseMs, static_cast<uint32_t>(leftMs));
      timespec ts{static_cast<time_t>(sleepMs / 1000), static_cast<long>(sleepMs % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
      pauseMs = std::min<uint32_t>(pauseMs * 2, 10);
    }
  }
}

bool os::ProcessEndStatus(ProcessHandle h, ProcessEnd* out) {
  if (!h->ours || !CheckEnded(h)) return false;
  // A child someone else reaped (ECHILD) has ended, but how is not known.
  if (!h->statusKnown.load(std::memory_order_relaxed)) return false;
  const uint32_t code = h->exitCode.load(std::memory_order_relaxed);
  out->signaled = h->signaled.load(std::memory_order_relaxed);
  out->value = out->signaled ? code - 128u : code;
  return true;
}

void os::ProcessClose(ProcessHandle h) {
  // Closing the gate of a child never resumed makes it leave without running anything.
  CloseFd(h->gate);
  CloseFd(h->execStatus);
  CloseFd(h->pidfd);
  bool reaped = false;
  if (h->ours) {
    // Letting go of a child lets go of what it started: what is left of its group ends now (a
    // child still running ends with it, as on Windows when its job's last handle closes).
    KillGroupOf(h);
    pid_t rc = posix::RetryAfterSignal([&] { return waitpid(h->pid, nullptr, WNOHANG); });
    if (rc == 0) {
      std::lock_guard<std::mutex> guard(PendingLock());
      Pending().push_back(h->pid);
    }
    reaped = rc == h->pid;
  }
  delete h;
  if (ReapPending() > 0) reaped = true;
  // A child that was the last holder of objects (its picture section, say) took no one with it
  // to remove their names: do it now that it is gone.
  if (reaped) posix::ShmObject::SweepNow();
}

bool os::ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%u/exe", static_cast<unsigned>(id));
  char target[PATH_MAX];
  // An ended process, zombies included, has no executable left to point at.
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  std::string path(target, static_cast<size_t>(n));
  static const char kDeleted[] = " (deleted)";
  const size_t deletedLen = sizeof(kDeleted) - 1;
  if (path.size() > deletedLen && path.compare(path.size() - deletedLen, deletedLen, kDeleted) == 0) {
    path.resize(path.size() - deletedLen);
  }
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::wstring wide = posix::Utf8ToWide(base.data(), base.size());
  size_t len = std::min(wide.size(), capacity - 1);
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(len), buf);
  buf[len] = L'\0';
  return true;
}

int posix::ProcessGateDup(ProcessHandle h) {
  if (h == nullptr || h->gate < 0) {
    errno = EBADF;
    return -1;
  }
  return fcntl(h->gate, F_DUPFD_CLOEXEC, 3);
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(getpid()); }

void os::SetInvalidArgument() { errno = EINVAL; }

std::wstring CurrentExecutablePath() {
  char target[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
  if (n <= 0) return std::wstring();
  return posix::Utf8ToWide(target, static_cast<size_t>(n));
}

bool os::SetEnvironmentVar(const char* name, const char* value) {
  return value != nullptr ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
}

}  // namespace cmdp::platform
