// Pipes to a child through inheritable handles given as its standard input and output; CPU times
// and the working set from the process's own accounting.
#if !defined(_WIN32)
#error "support/win32/pipe.cpp is for Windows builds"
#endif

#include "support/pipe.h"

#include <windows.h>  // first: psapi.h needs its types

#include <psapi.h>

#include <cstring>
#include <string>

namespace cmdp::platform {

namespace {

// Starts a child process joined to the caller by two anonymous pipes, moves exact byte counts over
// them, and reads CPU time and working set from Windows. PipeChildLaunch leaves the caller one end
// of each pipe, which then goes to PipeWriteAll, PipeReadAll and PipeEndClose. A child built to
// match reaches its own ends through StandardInput and StandardOutput.
HANDLE AsHandle(PipeEnd end) { return reinterpret_cast<HANDLE>(end); }
PipeEnd AsEnd(HANDLE h) { return reinterpret_cast<PipeEnd>(h); }

// FILETIME counts 100 ns units in two 32-bit halves, so ten units make a microsecond: high 0 and
// low 25 gives 2.
uint64_t Micros(const FILETIME& t) {
  return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10u;
}

}  // namespace

void PipeEndClose(PipeEnd* end) {
  // Both 0 and -1 count as no handle, and the reset to -1 makes a second close harmless.
  if (*end != -1 && *end != 0) CloseHandle(AsHandle(*end));
  *end = -1;
}

bool PipeChildLaunch(const wchar_t* path, const char* arg, PipeChild* out) {
  if (out == nullptr || path == nullptr || arg == nullptr) return false;
  *out = PipeChild{};
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &sa, 1 << 20)) return false;
  if (!CreatePipe(&outRead, &outWrite, &sa, 1 << 20)) {
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return false;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring cmdline = L"\"" + std::wstring(path) + L"\" ";
  for (const char* p = arg; *p != '\0'; ++p) cmdline.push_back(static_cast<wchar_t>(*p));
  PROCESS_INFORMATION pi = {};
  // Inheritance must be on for the child to get its pipe ends; CreateProcessW may write into the
  // command line, hence the mutable string.
  BOOL ok = CreateProcessW(path, &cmdline[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &pi);
  // While the parent kept its copy of outWrite, reading outRead would never report the end after
  // the child exits.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!ok) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return false;
  }
  CloseHandle(pi.hThread);
  // pi.hProcess is still open here, which keeps the process id from being reused before
  // ProcessOpen looks it up.
  out->process = ProcessOpen(pi.dwProcessId);
  CloseHandle(pi.hProcess);
  out->toChild = AsEnd(inWrite);
  out->fromChild = AsEnd(outRead);
  return true;
}


PipeEnd StandardInput() { return AsEnd(GetStdHandle(STD_INPUT_HANDLE)); }
PipeEnd StandardOutput() { return AsEnd(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool PipeWriteAll(PipeEnd end, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // Lengths passed to WriteFile are 32-bit, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), done = 0;
    if (!WriteFile(AsHandle(end), p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

bool PipeReadAll(PipeEnd end, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), done = 0;
    // A pipe read may return fewer bytes than asked, hence the loop; if the pipe ends early the
    // result is false with `data` partly filled.
    if (!ReadFile(AsHandle(end), p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

uint64_t ProcessCpuMicros(ProcessId id) {
  // Id 0 means the calling process, whose pseudo handle needs no closing.
  HANDLE h = id == 0 ? GetCurrentProcess()
                     : OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  if (id != 0) CloseHandle(h);
  return ok ? Micros(kernel) + Micros(user) : 0;
}

uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc = {};
  pmc.cb = sizeof(pmc);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
  return pmc.WorkingSetSize;
}

}  // namespace cmdp::platform
