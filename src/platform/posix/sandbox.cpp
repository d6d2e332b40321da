// The host's side of a sandboxed launch: the launcher's arguments, and its records.
#if defined(_WIN32)
#error "posix/sandbox.cpp is for POSIX builds"
#endif

#include "platform/posix/sandbox.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>

#include "platform/posix/launcher/sandbox_wire.h"
#include "platform/posix/retry.h"
#include "platform/text.h"

namespace cmdp::platform {

int32_t SandboxLayersOfPlatform() {
#if defined(__linux__)
  return launcher::kAllLayers;
#else
  return 0;
#endif
}

namespace posix {

bool SandboxArguments(const SandboxSpec& spec, const std::string& file,
                      std::vector<std::string>* args) {
  args->clear();
  args->emplace_back(launcher::kSandboxFlag);
  args->push_back(std::to_string(static_cast<int32_t>(spec.mode)));
  args->push_back(std::to_string(spec.memoryMiB));
  args->push_back(std::to_string(spec.descriptors));
  args->push_back(std::to_string(spec.cpuSeconds));
  args->push_back(std::to_string(spec.processes));
  args->push_back(std::to_string(spec.grants.size()));
  for (const std::wstring& grant : spec.grants) {
    std::string utf8;
    if (!WideToAnsi(grant.c_str(), grant.size(), &utf8) || utf8.empty() ||
        utf8.find('\0') != std::string::npos) {
      errno = EINVAL;
      return false;
    }
    args->push_back(std::move(utf8));
  }
  args->push_back(file);
  return true;
}

namespace {

void Reap(pid_t pid) {
  if (pid > 0) RetryAfterSignal([&] { return waitpid(pid, nullptr, 0); });
}

}  // namespace

int SandboxAwait(int status, pid_t launcherPid, SandboxMode mode, pid_t* child,
                 SandboxResult* result) {
  *child = 0;
  *result = SandboxResult{};
  int err = 0;
  bool layers = false;
  // Until the child's id and its layers have come (in either order), or a failure and then the
  // end of the pipe (the launcher still says the id of a child that failed).
  while (!(layers && *child != 0)) {
    launcher::Record r{};
    const ssize_t n = RetryAfterSignal([&] { return read(status, &r, sizeof(r)); });
    if (n != static_cast<ssize_t>(sizeof(r))) {
      // Both have gone: without a word, unless a failure came first.
      if (err == 0) err = n < 0 ? errno : ECHILD;
      break;
    }
    if (r.tag == launcher::kRecordChild && *child == 0 && r.a > 0) {
      *child = static_cast<pid_t>(r.a);
    } else if (r.tag == launcher::kRecordLayers && !layers && err == 0) {
      result->layers = r.a & launcher::kAllLayers;
      result->refused = r.b & launcher::kAllLayers;
      layers = true;
    } else if (r.tag == launcher::kRecordFailed && err == 0) {
      result->refused |= r.b & launcher::kAllLayers;
      err = r.a > 0 ? r.a : EPERM;
    } else {
      if (err == 0) err = EPROTO;
      break;
    }
  }
  Reap(launcherPid);
  if (err == 0 && *child == 0) err = EPROTO;
  // A child the sandbox's own word says is not confined as asked never runs.
  if (err == 0 && mode == SandboxMode::kOn && result->refused != 0) err = EPERM;
  if (err != 0 && *child != 0) {
    kill(*child, SIGKILL);
    Reap(*child);
    *child = 0;
  }
  return err;
}

}  // namespace posix
}  // namespace cmdp::platform
