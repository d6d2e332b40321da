// Child processes: launch suspended and hidden, resume, terminate, inspect.
#if !defined(_WIN32)
#error "win32/process.cpp is for Windows builds"
#endif

#include "platform/process.h"

#include "platform/common/backend.h"

#include "platform/win32/sandbox_hooks.h"
#include "platform/win32/win32_wait.h"

#include <stdlib.h>

#include <new>
#include <string>

namespace cmdp::platform {

// The launch's main-thread handle lives here until the resume; an opened process has none. A
// launched child's job holds it and everything it starts (see ProcessLaunchSuspended).
struct ProcessObject {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE job = nullptr;
  bool lowIntegrity = false;  // a sandboxed launch at low integrity (sandbox.cpp)
};

namespace {

// PROCESS_ALL_ACCESS as the headers spelled it before Vista; the newer, wider value is refused by
// older systems, this one is granted everywhere to whoever may open the process at all.
constexpr DWORD kProcessAllAccess = 0x1F0FFF;

ProcessHandle Wrap(HANDLE process, HANDLE thread) {
  auto* p = new (std::nothrow) ProcessObject;
  if (p == nullptr) return nullptr;
  p->process = process;
  p->thread = thread;
  return p;
}

bool HostInAJob() {
  BOOL in = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &in) && in;
}

}  // namespace

// A job of its own, unnamed (nothing outside can open it), whose last handle's close ends every
// process in it. Null when none can be made.
HANDLE win32::NewKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

bool win32::ProcessSandboxed(ProcessHandle h) { return h != nullptr && h->lowIntegrity; }

// The child is started suspended in a process group of its own (CREATE_NEW_PROCESS_GROUP: no
// Ctrl-C of the host's console reaches it) and with a console of its own that has no window
// (CREATE_NO_WINDOW): it shares no console with the host, so no Ctrl-C, Ctrl-Break or close of
// the host's console reaches it either, and console programs it starts share its hidden console
// instead of opening windows. Its standard handles are that console's (bInheritHandles is
// FALSE). Before it runs it is put into a job of its own with kill-on-close, so that whatever it
// starts ends with it: when it is terminated (the job is), and when the host lets go of it (the
// job's last handle closes with ProcessClose, or with the host). A host that is itself in a job:
// jobs nest from Windows 8 on; where they do not (the assignment fails), the child is launched
// again breaking away from the host's job when that job allows it, and otherwise runs in the
// host's job alone, without a job of its own: its descendants then end only with that job. A
// sandboxed launch (sandbox.cpp) comes this same way with its restricted token and this same job,
// its limits added, and requires the job: without one it fails.
bool win32::LaunchInJob(const wchar_t* path, HANDLE token, HANDLE job, bool jobRequired,
                        bool lowIntegrity, LaunchedProcess* out, bool* jobRefused) {
  if (jobRefused != nullptr) *jobRefused = false;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  constexpr DWORD kFlags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi = {};
  auto create = [&](DWORD flags) {
    // The application name pins the file; the quotes keep a path with spaces one argument for
    // the child's own parsing. CreateProcessW may write into the command line, so it is a copy.
    std::wstring cmdline = L"\"" + std::wstring(path) + L"\"";
    pi = PROCESS_INFORMATION{};
    return token != nullptr
               ? CreateProcessAsUserW(token, path, &cmdline[0], nullptr, nullptr, FALSE, flags,
                                      nullptr, nullptr, &si, &pi) != 0
               : CreateProcessW(path, &cmdline[0], nullptr, nullptr, FALSE, flags, nullptr,
                                nullptr, &si, &pi) != 0;
  };
  auto endUnrun = [&] {
    // The child has run nothing.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  };
  bool inJob = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD flags = attempt == 0 ? kFlags : kFlags | CREATE_BREAKAWAY_FROM_JOB;
    if (!create(flags)) {
      if (attempt == 0 || jobRequired) {
        if (job != nullptr) CloseHandle(job);
        // A second attempt was made for the job alone: the host's job allows no breakaway.
        if (attempt == 1 && jobRefused != nullptr) *jobRefused = true;
        return false;
      }
      // The host's job allows no breakaway: the first way, without a job of our own.
      if (!create(kFlags)) {
        CloseHandle(job);
        if (jobRefused != nullptr) *jobRefused = true;
        return false;
      }
      break;
    }
    inJob = job != nullptr && AssignProcessToJobObject(job, pi.hProcess);
    if (inJob || job == nullptr || attempt == 1 || !HostInAJob()) break;
    // Jobs do not nest here: try once more outside the host's job.
    endUnrun();
  }
  if (!inJob && job != nullptr) {
    const DWORD err = GetLastError();
    CloseHandle(job);
    job = nullptr;
    if (jobRefused != nullptr) *jobRefused = true;
    if (jobRequired) {
      endUnrun();
      SetLastError(err);
      return false;
    }
  }
  ProcessHandle h = Wrap(pi.hProcess, pi.hThread);
  if (h == nullptr) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (job != nullptr) CloseHandle(job);
    return false;
  }
  h->job = job;
  h->lowIntegrity = lowIntegrity;
  out->process = h;
  out->id = pi.dwProcessId;
  return true;
}

bool os::ProcessLaunchable(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool os::ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out) {
  return win32::LaunchInJob(path, nullptr, win32::NewKillOnCloseJob(), false, false, out, nullptr);
}

bool os::ProcessResume(ProcessHandle h) {
  if (h->thread == nullptr) return false;
  // ResumeThread still succeeds on the thread of a process that was killed meanwhile.
  bool alive = WaitForSingleObject(h->process, 0) == WAIT_TIMEOUT;
  bool resumed = alive && ResumeThread(h->thread) != static_cast<DWORD>(-1);
  // Nothing needs the thread after its resume.
  CloseHandle(h->thread);
  h->thread = nullptr;
  return resumed;
}

ProcessHandle os::ProcessOpen(ProcessId id) {
  HANDLE p = OpenProcess(kProcessAllAccess, FALSE, id);
  if (p == nullptr) return nullptr;
  ProcessHandle h = Wrap(p, nullptr);
  if (h == nullptr) CloseHandle(p);
  return h;
}

// A launched child goes with its job: whatever it started goes too.
bool os::ProcessTerminate(ProcessHandle h, uint32_t exitCode) {
  if (h->job != nullptr) TerminateJobObject(h->job, exitCode);
  return TerminateProcess(h->process, exitCode) != 0 || platform::ProcessHasExited(h);
}

bool os::ProcessHasExited(ProcessHandle h) {
  return WaitForSingleObject(h->process, 0) == WAIT_OBJECT_0;
}

WaitResult os::ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode) {
  WaitResult r = win32::WaitOn(h->process, timeoutMs);
  if (r == WaitResult::kSignaled && exitCode != nullptr) {
    DWORD code = 0;
    if (!GetExitCodeProcess(h->process, &code)) return WaitResult::kFailed;
    *exitCode = code;
  }
  return r;
}

bool os::ProcessEndStatus(ProcessHandle h, ProcessEnd* out) {
  if (win32::WaitOn(h->process, 0) != WaitResult::kSignaled) return false;
  DWORD code = 0;
  if (!GetExitCodeProcess(h->process, &code)) return false;
  out->signaled = false;
  out->value = code;
  return true;
}

void os::ProcessClose(ProcessHandle h) {
  if (h->thread != nullptr) CloseHandle(h->thread);
  if (h->process != nullptr) CloseHandle(h->process);
  // The job's last handle: what is still in it ends now.
  if (h->job != nullptr) CloseHandle(h->job);
  delete h;
}

bool os::ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity) {
  if (capacity > 0xFFFFFFFFu) return false;
  HANDLE p = OpenProcess(kProcessAllAccess, FALSE, id);
  if (p == nullptr) return false;
  // One that has ended but whose handle someone still holds can be opened, and it is gone all
  // the same.
  std::wstring image;
  if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT) {
    // The executable's path as the system keeps it, whatever the bitness of either process. The
    // module list (EnumProcessModules) is no substitute: a 32-bit caller cannot walk a 64-bit
    // process's list at all, and a 64-bit caller is shown a 32-bit process's 64-bit modules.
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(p, 0, &path[0], &size) && size > 0 && size < path.size()) {
      path.resize(size);
      const size_t slash = path.find_last_of(L"\\/");
      image = slash == std::wstring::npos ? path : path.substr(slash + 1);
    }
  }
  CloseHandle(p);
  if (image.empty()) return false;
  const size_t n = image.size() < capacity ? image.size() : capacity - 1;
  image.copy(buf, n);
  buf[n] = L'\0';
  return true;
}

ProcessId CurrentProcessId() { return GetCurrentProcessId(); }

void os::SetInvalidArgument() { SetLastError(ERROR_INVALID_PARAMETER); }

std::wstring CurrentExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    // A full buffer means the path may have been cut short: try again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::wstring();
    buf.resize(buf.size() * 2);
  }
}

bool os::SetEnvironmentVar(const char* name, const char* value) {
  // The runtime keeps its own copy of the environment, which getenv reads; the system's block is
  // what children inherit. Both must agree. The runtime cannot hold an empty value (it means
  // "remove"), so the system block is written last and keeps exactly what was asked for.
  bool crt = _putenv_s(name, value != nullptr ? value : "") == 0;
  bool os = SetEnvironmentVariableA(name, value) != 0;
  return crt && os;
}

}  // namespace cmdp::platform
