// A launcher that confines itself and then executes the real child, as a host that confines
// its children would: for the tests that run the channel under each confinement.
//
//   CMDP_CONFINE=none|userns|landlock|pidns|pidns_proc|pidns_shm|nofile   what to do first
//   CMDP_CONFINE_CHILD=path     the child to execute, with its path as its whole command line
//   CMDP_CONFINE_NOFILE=n       nofile: RLIMIT_NOFILE (soft and hard)
//   CMDP_CONFINE_PROBE=1        confine, then exit 0 instead of executing: whether it can be done
//
// userns: a user namespace with our uid and gid mapped to themselves. landlock: no new
// privileges and a Landlock domain that handles every access the kernel can restrict (file
// system, TCP, signals and abstract sockets as far as its ABI goes) and grants only reading
// and executing under /. pidns, pidns_proc: a user namespace (when not root) and a pid namespace,
// the child its first process (killed when we die; we wait for it and end as it ended), with the
// outer /proc or, for pidns_proc, a mount namespace with a /proc of its own; pidns_shm adds a
// /dev/shm of its own (a fresh tmpfs), so that what runs there shares no named object with
// anything outside. Exit 125: the
// confinement could not be made (errno on stderr).
#if !defined(__linux__)
#error "the confining launcher is for Linux"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr int kCannot = 125;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "cmdp_confine: %s: %s\n", what, std::strerror(errno));
  _exit(kCannot);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A user namespace in which we keep our ids.
void EnterUserNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) Fail("unshare(CLONE_NEWUSER)");
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    Fail("mapping our ids");
  }
}

// Landlock, by its system calls (the headers of the build machine may be older than its kernel).
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
struct PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

void EnterLandlock() {
  constexpr uint32_t kVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersion);
  if (abi < 1) Fail("landlock (not offered by this kernel)");
  // The file system rights of each ABI: 13 in the first, REFER in 2, TRUNCATE in 3,
  // IOCTL_DEV in 5.
  uint64_t fs = (uint64_t{1} << 13) - 1;
  if (abi >= 2) fs |= uint64_t{1} << 13;
  if (abi >= 3) fs |= uint64_t{1} << 14;
  if (abi >= 5) fs |= uint64_t{1} << 15;
  RulesetAttr attr{fs, 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    attr.handledAccessNet = 3;  // BIND_TCP, CONNECT_TCP
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = 3;  // ABSTRACT_UNIX_SOCKET, SIGNAL
    size = sizeof(attr);
  }
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) Fail("landlock_create_ruleset");
  // EXECUTE, READ_FILE, READ_DIR under /.
  PathBeneathAttr beneath{1 | 4 | 8, open("/", O_PATH | O_CLOEXEC)};
  constexpr int kRulePathBeneath = 1;
  if (beneath.parentFd < 0 ||
      syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0) != 0) {
    Fail("landlock_add_rule");
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no_new_privs");
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) Fail("landlock_restrict_self");
  close(ruleset);
  close(beneath.parentFd);
}

// A pid namespace whose first process runs the rest; we wait for it and end as it ended.
void EnterPidNamespace(bool ownProc, bool ownShm, bool probe) {
  if (geteuid() != 0) EnterUserNamespace();
  if (unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) Fail("unshare(CLONE_NEWPID)");
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail("PR_SET_PDEATHSIG");
    if (ownProc) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("making / private");
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Fail("mounting /proc");
      }
      if (ownShm && mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        Fail("mounting /dev/shm");
      }
    }
    return;
  }
  // The link and everything else are the child's now.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (probe) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kCannot);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main() {
  const std::string mode = Env("CMDP_CONFINE");
  const std::string child = Env("CMDP_CONFINE_CHILD");
  const bool probe = Env("CMDP_CONFINE_PROBE") == "1";
  if (mode == "userns") {
    EnterUserNamespace();
  } else if (mode == "landlock") {
    EnterLandlock();
  } else if (mode == "pidns" || mode == "pidns_proc" || mode == "pidns_shm") {
    EnterPidNamespace(mode != "pidns", mode == "pidns_shm", probe);
  } else if (mode == "nofile") {
    const rlim_t n = static_cast<rlim_t>(std::strtoul(Env("CMDP_CONFINE_NOFILE").c_str(), nullptr, 10));
    const rlimit rl{n, n};
    if (n == 0 || setrlimit(RLIMIT_NOFILE, &rl) != 0) Fail("setrlimit(RLIMIT_NOFILE)");
  } else if (mode != "none") {
    errno = EINVAL;
    Fail(("mode " + mode).c_str());
  }
  if (probe) _exit(0);
  char* argv[] = {const_cast<char*>(child.c_str()), nullptr};
  execve(child.c_str(), argv, environ);
  Fail(("executing " + child).c_str());
}
