// Child processes: launch suspended and hidden, resume, terminate, inspect.
#if !defined(_WIN32)
#error "win32/process.cpp is for Windows builds"
#endif

#include "platform/process.h"

#include "platform/win32/sandbox_hooks.h"
#include "platform/win32/win32_wait.h"

#include <stdlib.h>

#include <new>
#include <string>

namespace cmdp::platform {

// The launch's main-thread handle lives here until the resume; an opened process has none.
struct ProcessObject {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  HANDLE job = nullptr;  // a sandboxed launch's job (sandbox.cpp)
  bool lowIntegrity = false;  // a sandboxed launch at low integrity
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

}  // namespace

ProcessHandle win32::AdoptLaunched(HANDLE process, HANDLE thread, HANDLE job, bool lowIntegrity) {
  ProcessHandle h = Wrap(process, thread);
  if (h != nullptr) {
    h->job = job;
    h->lowIntegrity = lowIntegrity;
  }
  return h;
}

bool win32::ProcessSandboxed(ProcessHandle h) { return h != nullptr && h->lowIntegrity; }

bool ProcessLaunchSuspended(const wchar_t* path, LaunchedProcess* out) {
  if (path == nullptr || *path == L'\0' || out == nullptr) return false;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  // The application name pins the file; the quotes keep a path with spaces one argument for the
  // child's own parsing. CreateProcessW may write into the command line, so it is a copy.
  std::wstring cmdline = L"\"" + std::wstring(path) + L"\"";
  if (!CreateProcessW(path, &cmdline[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    return false;
  }
  ProcessHandle h = Wrap(pi.hProcess, pi.hThread);
  if (h == nullptr) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return false;
  }
  out->process = h;
  out->id = pi.dwProcessId;
  return true;
}

bool ProcessResume(ProcessHandle h) {
  if (h == nullptr || h->thread == nullptr) return false;
  // ResumeThread still succeeds on the thread of a process that was killed meanwhile.
  bool alive = WaitForSingleObject(h->process, 0) == WAIT_TIMEOUT;
  bool resumed = alive && ResumeThread(h->thread) != static_cast<DWORD>(-1);
  // Nothing needs the thread after its resume.
  CloseHandle(h->thread);
  h->thread = nullptr;
  return resumed;
}

ProcessHandle ProcessOpen(ProcessId id) {
  HANDLE p = OpenProcess(kProcessAllAccess, FALSE, id);
  if (p == nullptr) return nullptr;
  ProcessHandle h = Wrap(p, nullptr);
  if (h == nullptr) CloseHandle(p);
  return h;
}

bool ProcessTerminate(ProcessHandle h, uint32_t exitCode) {
  return h != nullptr && TerminateProcess(h->process, exitCode) != 0;
}

bool ProcessHasExited(ProcessHandle h) {
  return h != nullptr && WaitForSingleObject(h->process, 0) == WAIT_OBJECT_0;
}

WaitResult ProcessWait(ProcessHandle h, uint32_t timeoutMs, uint32_t* exitCode) {
  if (h == nullptr) return WaitResult::kFailed;
  WaitResult r = win32::WaitOn(h->process, timeoutMs);
  if (r == WaitResult::kSignaled && exitCode != nullptr) {
    DWORD code = 0;
    if (!GetExitCodeProcess(h->process, &code)) return WaitResult::kFailed;
    *exitCode = code;
  }
  return r;
}

void ProcessClose(ProcessHandle h) {
  if (h == nullptr) return;
  if (h->thread != nullptr) CloseHandle(h->thread);
  if (h->process != nullptr) CloseHandle(h->process);
  // The job's last handle: whatever the child left in it ends now.
  if (h->job != nullptr) CloseHandle(h->job);
  delete h;
}

bool ProcessModuleBaseName(ProcessId id, wchar_t* buf, size_t capacity) {
  if (buf == nullptr || capacity == 0 || capacity > 0xFFFFFFFFu) return false;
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

bool SetEnvironmentVar(const char* name, const char* value) {
  if (name == nullptr || *name == '\0') return false;
  // The runtime keeps its own copy of the environment, which getenv reads; the system's block is
  // what children inherit. Both must agree. The runtime cannot hold an empty value (it means
  // "remove"), so the system block is written last and keeps exactly what was asked for.
  bool crt = _putenv_s(name, value != nullptr ? value : "") == 0;
  bool os = SetEnvironmentVariableA(name, value) != 0;
  return crt && os;
}

}  // namespace cmdp::platform
