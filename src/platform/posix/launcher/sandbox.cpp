// The launcher's sandbox (Linux): the child is made confined before its first instruction.
//
// The launcher enters a user namespace of its own (our ids mapped to themselves), then clones
// the child with CLONE_PARENT, so that the child is the host's own child (the host waits for it,
// terminates it and reads its exit as for any launch), in a new pid namespace whose first
// process it is (no process outside can be named; when it ends, every descendant it has ends
// with it) and a new network namespace (a loopback that is down, nothing else; abstract Unix
// sockets are per network namespace too). The launcher says the child's id on the status pipe
// and leaves. The child then sets its limits, no_new_privs, a Landlock domain with every right
// of the ABIs known here (1 to 6) that the kernel offers (read and execute of the system's files and of its own executable's folder,
// read of the granted paths and of its own /proc entries, nothing written but to /dev/null and
// its kind; no TCP; no signal and
// no abstract socket outside the domain), and a seccomp filter for the calls those leave open,
// reports what it got, and waits at the gate as every launch does.
//
// Landlock also keeps the child from tracing any process outside its domain, which is what stops
// /proc/<pid>/mem, process_vm_* and ptrace on the host even where the pid namespace is missing.
#if !defined(__linux__)
#error "the sandbox is for Linux"
#endif

#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(CMDP_HAVE_SECCOMP)
#include <seccomp.h>
#endif

#include "platform/posix/launch_gate.h"
#include "sandbox_wire.h"

extern char** environ;

namespace cmdp::launcher {
namespace {

constexpr int kStatusFd = 4;

struct Spec {
  int mode = 0;  // 1: every layer or nothing; 2: what the kernel allows
  uint64_t memoryMiB = 0, descriptors = 0, cpuSeconds = 0, processes = 0;
  std::vector<std::string> grants;
  std::string path;
};

void Send(int32_t tag, int32_t a, int32_t b) {
  const Record r{tag, a, b};
  ssize_t ignored = write(kStatusFd, &r, sizeof(r));
  (void)ignored;
}

[[noreturn]] void Fail(int32_t layer, int err) {
  Send(kRecordFailed, err != 0 ? err : EPERM, layer);
  _exit(127);
}

bool ParseNumber(const char* s, uint64_t* out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool Parse(int argc, char** argv, Spec* spec) {
  // argv[1] is the flag.
  if (argc < 9) return false;
  uint64_t mode = 0, count = 0;
  if (!ParseNumber(argv[2], &mode) || (mode != 1 && mode != 2)) return false;
  spec->mode = static_cast<int>(mode);
  if (!ParseNumber(argv[3], &spec->memoryMiB) || !ParseNumber(argv[4], &spec->descriptors) ||
      !ParseNumber(argv[5], &spec->cpuSeconds) || !ParseNumber(argv[6], &spec->processes) ||
      !ParseNumber(argv[7], &count)) {
    return false;
  }
  if (count != static_cast<uint64_t>(argc - 9)) return false;
  for (int i = 8; i < argc - 1; ++i) spec->grants.emplace_back(argv[i]);
  spec->path = argv[argc - 1];
  return true;
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// A user namespace in which we keep our ids; false (errno set) when the kernel refuses one.
bool EnterUserNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  return WriteFile("/proc/self/setgroups", "deny") &&
         WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// fork(), with extra clone flags; the new process is the host's child (CLONE_PARENT).
pid_t CloneChild(unsigned long flags) {
  return static_cast<pid_t>(
      syscall(SYS_clone, flags | CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// --- The child's own layers ------------------------------------------------------------------

bool SetLimit(int resource, uint64_t value) {
  const rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return setrlimit(resource, &rl) == 0;
}

bool SetLimits(const Spec& spec) {
  if (!SetLimit(RLIMIT_CORE, 0)) return false;  // a crash writes nothing
  if (spec.memoryMiB != 0 && !SetLimit(RLIMIT_AS, spec.memoryMiB << 20)) return false;
  if (spec.descriptors != 0 && !SetLimit(RLIMIT_NOFILE, spec.descriptors)) return false;
  if (spec.cpuSeconds != 0 && !SetLimit(RLIMIT_CPU, spec.cpuSeconds)) return false;
  if (spec.processes != 0 && !SetLimit(RLIMIT_NPROC, spec.processes)) return false;
  return true;
}

// Landlock, by its system calls (the build machine's headers may be older than the kernel).
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
struct PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

constexpr uint64_t kExecute = 1u << 0;
constexpr uint64_t kReadFile = 1u << 2;
constexpr uint64_t kReadDir = 1u << 3;
// What applies to a file rather than a folder: EXECUTE, WRITE_FILE, READ_FILE, TRUNCATE,
// IOCTL_DEV.
constexpr uint64_t kFileRights = kExecute | (1u << 1) | kReadFile | (1u << 14) | (1u << 15);

#if !defined(SYS_landlock_create_ruleset)
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

long LandlockAbi() {
  constexpr uint32_t kVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, kVersion);
}

// Adds a rule for `path` (a file or a folder; missing ones are left out); false only when the
// kernel refuses a rule for a path that is there.
bool AddPath(int ruleset, const char* path, uint64_t rights, uint64_t handled) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  PathBeneathAttr beneath{rights & handled, fd};
  constexpr int kRulePathBeneath = 1;
  const bool ok = beneath.allowedAccess == 0 ||
                  syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0) == 0;
  close(fd);
  return ok;
}

// The Landlock domain; `made` receives the layers it holds. False (errno set) when the kernel
// has Landlock but refused the domain.
bool EnterLandlock(const Spec& spec, int32_t* made) {
  *made = 0;
  const long abi = LandlockAbi();
  if (abi < 1) {
    errno = abi < 0 ? errno : EOPNOTSUPP;
    return true;  // not offered: the layers stay unmade
  }
  // The file system rights of each ABI: 13 in the first, REFER in 2, TRUNCATE in 3, IOCTL_DEV
  // in 5.
  uint64_t fs = (uint64_t{1} << 13) - 1;
  if (abi >= 2) fs |= uint64_t{1} << 13;
  if (abi >= 3) fs |= uint64_t{1} << 14;
  if (abi >= 5) fs |= uint64_t{1} << 15;
  RulesetAttr attr{fs, 0, 0};
  size_t size = sizeof(uint64_t);
  int32_t layers = kLandlockFs;
  if (abi >= 4) {
    attr.handledAccessNet = 3;  // BIND_TCP, CONNECT_TCP, with no port granted
    size = 2 * sizeof(uint64_t);
    layers |= kLandlockNet;
  }
  if (abi >= 6) {
    attr.scoped = 3;  // ABSTRACT_UNIX_SOCKET, SIGNAL
    size = sizeof(attr);
    layers |= kLandlockScope;
  }
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return false;
  const uint64_t run = kExecute | kReadFile | kReadDir;
  static const char* const kSystem[] = {"/usr", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/bin", "/sbin", "/etc"};
  bool ok = true;
  for (const char* dir : kSystem) ok = ok && AddPath(ruleset, dir, run, fs);
  // The devices that hold nothing: what is written to them goes nowhere.
  constexpr uint64_t kWriteFile = 1u << 1;
  static const char* const kSinks[] = {"/dev/null", "/dev/zero", "/dev/full"};
  for (const char* dev : kSinks) ok = ok && AddPath(ruleset, dev, kReadFile | kWriteFile, fs);
  static const char* const kRandom[] = {"/dev/random", "/dev/urandom"};
  for (const char* dev : kRandom) ok = ok && AddPath(ruleset, dev, kReadFile, fs);
  // Its own entries (the maps a sanitizer or a stack walk reads), and the processor counts.
  ok = ok && AddPath(ruleset, "/proc/self", kReadFile | kReadDir, fs);
  ok = ok && AddPath(ruleset, "/sys/devices/system/cpu", kReadFile | kReadDir, fs);
  // Its executable, and the folder it is in (where its own libraries are).
  ok = ok && AddPath(ruleset, spec.path.c_str(), kExecute | kReadFile, fs);
  const size_t slash = spec.path.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = slash == 0 ? std::string("/") : spec.path.substr(0, slash);
    ok = ok && AddPath(ruleset, dir.c_str(), run, fs);
  }
  for (const std::string& grant : spec.grants) {
    ok = ok && AddPath(ruleset, grant.c_str(), kReadFile | kReadDir, fs);
  }
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  const int saved = errno;
  close(ruleset);
  errno = saved;
  if (ok) *made = layers;
  return ok;
}

#if defined(CMDP_HAVE_SECCOMP)
// The calls refused with EPERM: tracing and reading other processes, the kernel's keyring,
// modules, programs and events, mounts and namespaces, and what needs privilege the child does
// not have anyway. clone3 says ENOSYS (its flags are out of a filter's reach), so that the C
// library falls back to clone, whose flags are looked at.
const char* const kRefused[] = {
    "ptrace", "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load", "bpf",
    "perf_event_open", "keyctl", "add_key", "request_key", "mount", "umount", "umount2",
    "mount_setattr", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount", "fspick",
    "pivot_root", "chroot", "userfaultfd", "init_module", "finit_module", "delete_module",
    "reboot", "swapon", "swapoff", "acct", "quotactl", "quotactl_fd", "setns", "unshare",
    "open_by_handle_at", "name_to_handle_at", "lookup_dcookie", "iopl", "ioperm", "syslog",
    "kcmp", "pidfd_getfd", "io_uring_setup", "io_uring_enter", "io_uring_register",
    "fanotify_init", "vm86", "vm86old", "uselib", "nfsservctl", "settimeofday", "clock_settime",
    "clock_adjtime", "adjtimex", "sethostname", "setdomainname"};

bool EnterSeccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    errno = ENOMEM;
    return false;
  }
  int rc = 0;
#if defined(__x86_64__)
  // A child may make 32-bit and x32 calls too: the same rules for those.
  for (uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    if (rc == 0) {
      rc = seccomp_arch_add(ctx, arch);
      if (rc == -EEXIST) rc = 0;
    }
  }
#endif
  for (const char* name : kRefused) {
    if (rc != 0) break;
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // no such call here
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
    if (rc == -EDOM || rc == -EINVAL) rc = 0;  // not on every architecture of the filter
  }
  const int clone3 = seccomp_syscall_resolve_name("clone3");
  if (rc == 0 && clone3 != __NR_SCMP_ERROR) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), clone3, 0);
  // No new namespace by clone either: one rule a flag, each matching when its bit is set.
  for (scmp_datum_t flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                            CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
    }
  }
  // Typing into the host's terminal.
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request));
    }
  }
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) errno = -rc;
  return rc == 0;
}
#else
bool EnterSeccomp() {
  errno = ENOSYS;  // built without libseccomp
  return false;
}
#endif

}  // namespace

void RunSandboxed(int argc, char** argv) {
  Spec spec;
  if (!Parse(argc, argv, &spec)) Fail(0, EINVAL);
  const bool strict = spec.mode == 1;
  int32_t made = 0, refused = 0;
  auto layer = [&](int32_t bit, bool ok) {
    if (ok) {
      made |= bit;
      return;
    }
    if (strict) Fail(bit, errno);
    refused |= bit;
  };

  layer(kUserNs, EnterUserNamespace());
  // The pid and network namespaces come with the clone; a kernel that refuses both together is
  // asked for each alone, when whatever it allows will do.
  pid_t child = -1;
  const unsigned long both = CLONE_NEWPID | CLONE_NEWNET;
  child = CloneChild(both);
  int32_t spaces = kPidNs | kNetNs;
  if (child < 0 && !strict) {
    static const unsigned long kFallbacks[] = {CLONE_NEWPID, CLONE_NEWNET, 0};
    static const int32_t kFallbackLayers[] = {kPidNs, kNetNs, 0};
    for (size_t i = 0; i < 3 && child < 0; ++i) {
      child = CloneChild(kFallbacks[i]);
      spaces = kFallbackLayers[i];
    }
  }
  if (child < 0) Fail(kPidNs | kNetNs, errno);
  if (child > 0) {
    Send(kRecordChild, static_cast<int32_t>(child), 0);
    _exit(0);
  }
  // The child, the host's own. It ends with the host's thread that launched it (the controller's
  // worker, which outlives its child), and its whole pid namespace with it, so that a host that
  // dies leaves no sandboxed tree running.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) Fail(0, errno);
  made |= spaces;
  refused |= (kPidNs | kNetNs) & ~spaces;

  layer(kLimits, SetLimits(spec));
  layer(kNoNewPrivs, prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  int32_t landlock = 0;
  const bool landlockMade = EnterLandlock(spec, &landlock);
  if (!landlockMade) {
    if (strict) Fail(kLandlockFs, errno);
    refused |= kLandlockFs | kLandlockNet | kLandlockScope;
  } else {
    made |= landlock;
    const int32_t missing = (kLandlockFs | kLandlockNet | kLandlockScope) & ~landlock;
    if (missing != 0 && strict) Fail(missing, EOPNOTSUPP);
    refused |= missing;
  }
  layer(kSeccomp, EnterSeccomp());
  Send(kRecordLayers, made, refused);

  char* childArgv[] = {spec.path.data(), nullptr};
  platform::posix::LaunchAtGate(3, kStatusFd, spec.path.c_str(), childArgv, environ);
}

}  // namespace cmdp::launcher
