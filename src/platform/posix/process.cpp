// Child processes on POSIX: fork, hold the child at a gate until it is resumed, then exec.
//
// The child is never reaped before ProcessClose, so its pid cannot pass to another process
// while a handle is open; a child still running at the close is reaped at a later launch or
// close. Waits use a pidfd where the kernel has them, which also pins an opened process.
#if defined(_WIN32)
#error "posix/process.cpp is for POSIX builds"
#endif

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/futex.h"
#include "platform/posix/utf8.h"
#include "platform/text.h"

extern char** environ;

namespace cmdp::platform {

struct ProcessObject {
  pid_t pid = 0;
  bool launched = false;  // our child, reaped by us
  int gate = -1;          // until the resume: one byte through it lets the child exec
  int execReport = -1;    // until the resume: the child's exec failure, if any
  int pidfd = -1;         // -1 where the kernel has no pidfds
};

namespace {

// The fallback close loop stops here when the descriptor limit is unlimited.
constexpr long kMaxFdLoop = 65536;

// Children closed while they still ran: reaped when they have ended.
struct Reaper {
  std::mutex mu;
  std::vector<pid_t> pending;
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper;
  return *reaper;
}

// With the reaper's lock held.
void ReapEnded(Reaper& r) {
  r.pending.erase(std::remove_if(r.pending.begin(), r.pending.end(),
                                 [](pid_t pid) {
                                   int status = 0;
                                   pid_t got = waitpid(pid, &status, WNOHANG);
                                   return got == pid || (got < 0 && errno == ECHILD);
                                 }),
                  r.pending.end());
}

int PidfdOpen(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void CloseRangeFallback(int from, int to, long maxFd) {
  for (long fd = from; fd <= to && fd < maxFd; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor from `from` up to `to` (inclusive; ~0U for all).
void CloseFrom(unsigned from, unsigned to, long maxFd) {
  if (from > to) return;
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
  CloseRangeFallback(static_cast<int>(from), static_cast<int>(std::min<unsigned>(to, INT_MAX)),
                     maxFd);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildAtGate(int gate, int report, char* const argv[], char* const envp[],
                              long maxFd) {
  // Handlers and ignored signals are the host's, not the child's.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // Nothing of the host's stays open while the child waits, not even until the exec: a held
  // shared-memory file or pipe end would outlive the host's own close of it.
  const unsigned lo = static_cast<unsigned>(std::min(gate, report));
  const unsigned hi = static_cast<unsigned>(std::max(gate, report));
  CloseFrom(3, lo - 1, maxFd);
  CloseFrom(lo + 1, hi - 1, maxFd);
  CloseFrom(hi + 1, ~0U, maxFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  char go = 0;
  ssize_t n = posix::RetryAfterSignal([&] { return read(gate, &go, 1); });
  // End of file: the host closed the handle, or died, before resuming us.
  if (n != 1) _exit(127);
  execve(argv[0], argv, envp);
  int err = errno;
  ssize_t ignored = write(report, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

// True once the process has ended; a zombie counts. Reaps nothing.
bool Ended(ProcessHandle h, int* code) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(h->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    if (info.si_pid != h->pid) return false;
    if (code != nullptr) {
      *code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    return true;
  }
  if (errno != ECHILD) return false;
  // Not our child (or reaped behind our back): we can only see whether it is gone.
  if (h->launched) return true;
  if (h->pidfd >= 0) {
    pollfd p{h->pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  return kill(h->pid, 0) != 0 && errno == ESRCH;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

bool ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out) {
  if (path == nullptr || *path == L'\0' || out == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::string file;
  if (!WideToAnsi(path, std::wcslen(path), &file)) return false;
  // execve would tell us only after the resume; a file we cannot run fails the launch itself.
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || access(file.c_str(), X_OK) != 0) {
    errno = EACCES;
    return false;
  }

  // Everything the child needs is made before the fork.
  char* argv[] = {&file[0], nullptr};
  char** envp = environ;
  rlimit lim{};
  long maxFd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(std::min<rlim_t>(lim.rlim_cur, kMaxFdLoop))
                   : kMaxFdLoop;
  auto* h = new (std::nothrow) ProcessObject;
  if (h == nullptr) {
    errno = ENOMEM;
    return false;
  }
  int gate[2];
  int report[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    delete h;
    return false;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    int saved = errno;
    close(gate[0]);
    close(gate[1]);
    delete h;
    errno = saved;
    return false;
  }

  Reaper& r = TheReaper();
  std::lock_guard<std::mutex> lock(r.mu);
  ReapEnded(r);
  // No handler of the host may run in the child before it has reset them.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) ChildAtGate(gate[1], report[1], argv, envp, maxFd);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(gate[1]);
  close(report[1]);
  if (pid < 0) {
    close(gate[0]);
    close(report[0]);
    delete h;
    errno = saved;
    return false;
  }
  h->pid = pid;
  h->launched = true;
  h->gate = gate[0];
  h->execReport = report[0];
  h->pidfd = PidfdOpen(pid);
  out->process = h;
  out->id = static_cast<ProcessId>(pid);
  return true;
}

bool ProcessResume(ProcessHandle h) {
  if (h == nullptr || h->gate < 0) return false;
  const bool alive = !Ended(h, nullptr);
  const char go = 'g';
  const bool sent = alive && send(h->gate, &go, 1, MSG_NOSIGNAL) == 1;
  CloseFd(&h->gate);
  if (!sent) {
    CloseFd(&h->execReport);
    return false;
  }
  // The report pipe closes with a successful exec, or carries the exec's errno: by the time we
  // return the child runs its own program.
  int err = 0;
  ssize_t n = posix::RetryAfterSignal([&] { return read(h->execReport, &err, sizeof(err)); });
  CloseFd(&h->execReport);
  if (n == static_cast<ssize_t>(sizeof(err))) {
    errno = err;
    return false;
  }
  return true;
}

ProcessHandle ProcessOpen(ProcessId id) {
  if (id == 0 || id > static_cast<ProcessId>(INT_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(id);
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0 && (errno != ENOSYS || (kill(pid, 0) != 0 && errno != EPERM))) return nullptr;
  auto* h = new (std::nothrow) ProcessObject;
  if (h == nullptr) {
    if (pidfd >= 0) close(pidfd);
    errno = ENOMEM;
    return nullptr;
  }
  h->pid = pid;
  h->pidfd = pidfd;
  return h;
}

bool ProcessTerminate(ProcessHandle h, uint32_t /*exitCode*/) {
  if (h == nullptr) return false;
#if defined(SYS_pidfd_send_signal)
  if (h->pidfd >= 0) return syscall(SYS_pidfd_send_signal, h->pidfd, SIGKILL, nullptr, 0) == 0;
#endif
  // Without a pidfd only our own child, pinned by not being reaped, is safe to signal by pid.
  return kill(h->pid, SIGKILL) == 0;
}

bool ProcessHasExited(ProcessHandle h) { return h != nullptr && Ended(h, nullptr); }

WaitResult ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode) {
  if (h == nullptr) return WaitResult::kFailed;
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
  for (;;) {
    int code = 0;
    if (Ended(h, &code)) {
      if (exitCode != nullptr) *exitCode = static_cast<uint32_t>(code);
      return WaitResult::kSignaled;
    }
    if (timeoutMs == 0 || deadline.Passed()) return WaitResult::kTimeout;
    int waitMs = 2;
    if (h->pidfd >= 0) {
      waitMs = -1;
      if (!deadline.infinite()) {
        timespec left = deadline.Remaining();
        waitMs = static_cast<int>(std::min<long long>(
            INT_MAX, static_cast<long long>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000));
      }
      pollfd p{h->pidfd, POLLIN, 0};
      poll(&p, 1, waitMs);
    } else {
      // No pidfd: look again every couple of milliseconds.
      usleep(2000);
    }
  }
}

void ProcessClose(ProcessHandle h) {
  if (h == nullptr) return;
  // A child still at its gate sees the end of file and leaves without running anything.
  CloseFd(&h->gate);
  CloseFd(&h->execReport);
  CloseFd(&h->pidfd);
  if (h->launched) {
    Reaper& r = TheReaper();
    std::lock_guard<std::mutex> lock(r.mu);
    r.pending.push_back(h->pid);
    ReapEnded(r);
  }
  delete h;
}

bool ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0 || id == 0) return false;
  char link[32];
  std::snprintf(link, sizeof(link), "/proc/%u/exe", static_cast<unsigned>(id));
  // The link is gone once the process has ended, a zombie included.
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  std::string path(target, static_cast<size_t>(n));
  static const char kDeleted[] = " (deleted)";
  const size_t deletedLen = sizeof(kDeleted) - 1;
  if (path.size() > deletedLen && path.compare(path.size() - deletedLen, deletedLen, kDeleted) == 0) {
    path.resize(path.size() - deletedLen);
  }
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::wstring wide = posix::Utf8ToWide(base.data(), base.size());
  if (wide.empty()) return false;
  const size_t len = std::min(wide.size(), capacity - 1);
  wide.copy(buf, len);
  buf[len] = L'\0';
  return true;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(getpid()); }

std::wstring CurrentExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::wstring();
  return posix::Utf8ToWide(buf.data(), static_cast<size_t>(n));
}

bool SetEnvironmentVar(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return false;
  return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

}  // namespace cmdp::platform
