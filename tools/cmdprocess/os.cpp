// The few things the tool needs from the OS beyond the library: its own folder, the terminal
// test, argument text, whether a child can be started, how its children ended, and killing them
// from outside (to show the watchdog at work).
#include <cstdlib>
#include <string>

#include "host.h"
#include "ktChildChannel.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <tlhelp32.h>
#include <cstdio>
#include <map>
#include <mutex>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#endif

namespace cmdtool {

#if defined(_WIN32)

std::string SelfDirectory() {
  char buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
  std::string p(buf, n);
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

bool FileExists(const std::string& path) { return _access(path.c_str(), 0) == 0; }
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::string NotExecutableReason(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "it is a folder";
  }
  return "";  // whether it is a program only the launch can tell
}

namespace {

// Children's ends, learnt through a job object this process puts itself in: its children join it,
// and the job's completion port says when one starts and when one ends. A handle opened at the
// start keeps the exit code readable however soon the child ends. Only this process's own
// children count, not processes they start in turn.
struct ExitWatch {
  HANDLE port = nullptr;
  std::mutex lock;
  std::map<DWORD, HANDLE> running;  // children seen starting
  std::vector<EndedChild> ended;
};

bool IsChildOfSelf(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W e;
  e.dwSize = sizeof(e);
  bool child = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok && !child; ok = Process32NextW(snap, &e)) {
    child = e.th32ProcessID == pid && e.th32ParentProcessID == GetCurrentProcessId();
  }
  CloseHandle(snap);
  return child;
}

ExitWatch& Watch() {
  static ExitWatch* watch = new ExitWatch;  // its thread runs until the process ends
  return *watch;
}

std::string ExitText(DWORD code) {
  char text[48];
  if (code >= 0xC0000000u) {
    std::snprintf(text, sizeof(text), "exit status 0x%08lX", static_cast<unsigned long>(code));
  } else {
    std::snprintf(text, sizeof(text), "exit status %lu", static_cast<unsigned long>(code));
  }
  if (code == static_cast<DWORD>(CHILD_EXIT_NO_CHANNEL)) {
    return std::string("the child could not attach to its channel, ") + text;
  }
  return text;
}

DWORD WINAPI WatchMain(void*) {
  ExitWatch& w = Watch();
  const DWORD self = GetCurrentProcessId();
  for (;;) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED data = nullptr;
    if (!GetQueuedCompletionStatus(w.port, &message, &key, &data, INFINITE)) continue;
    const DWORD pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
    if (pid == self) continue;
    std::lock_guard<std::mutex> hold(w.lock);
    if (message == JOB_OBJECT_MSG_NEW_PROCESS) {
      if (!IsChildOfSelf(pid)) continue;
      HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      if (h != nullptr) w.running[pid] = h;
    } else if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
      auto it = w.running.find(pid);
      if (it == w.running.end()) continue;
      DWORD code = 0;
      if (GetExitCodeProcess(it->second, &code) && code != STILL_ACTIVE) w.ended.push_back({pid, ExitText(code)});
      CloseHandle(it->second);
      w.running.erase(it);
    }
  }
}

}  // namespace

bool WatchChildExits() {
  ExitWatch& w = Watch();
  if (w.port != nullptr) return true;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  HANDLE port = job != nullptr ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1) : nullptr;
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {};
  link.CompletionKey = job;
  link.CompletionPort = port;
  if (port == nullptr ||
      !SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &link, sizeof(link)) ||
      !AssignProcessToJobObject(job, GetCurrentProcess())) {
    if (port != nullptr) CloseHandle(port);
    if (job != nullptr) CloseHandle(job);
    return false;
  }
  w.port = port;  // the job stays open with the process: its children are in it
  HANDLE thread = CreateThread(nullptr, 0, WatchMain, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

std::vector<EndedChild> EndedChildren() {
  ExitWatch& w = Watch();
  std::lock_guard<std::mutex> hold(w.lock);
  // Each end is told once; callers keep what they were told.
  std::vector<EndedChild> out;
  out.swap(w.ended);
  return out;
}

// Ends come through the port a moment after the child has gone, not when asked.
bool EndedChildrenVisible() { return false; }

int KillChildrenOf(const std::wstring& childPath) {
  std::wstring base = childPath.substr(childPath.find_last_of(L"\\/") + 1);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  int killed = 0;
  PROCESSENTRY32W e;
  e.dwSize = sizeof(e);
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID != self || _wcsicmp(e.szExeFile, base.c_str()) != 0) continue;
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID);
    if (p != nullptr) {
      if (TerminateProcess(p, 9)) ++killed;
      CloseHandle(p);
    }
  }
  CloseHandle(snap);
  return killed;
}

#else

std::string SelfDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::wstring Widen(const std::string& s) {
  // Arguments are UTF-8 here, whatever the locale.
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      w += L'\uFFFD';
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    w += static_cast<wchar_t>(cp);
    i += static_cast<size_t>(len);
  }
  return w;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

std::string NotExecutableReason(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (access(path.c_str(), X_OK) != 0) return std::string("it is not executable (") + std::strerror(errno) + ")";
  return "";
}

namespace {

struct ChildProcess {
  pid_t pid;
  char state;  // as /proc/PID/stat gives it: 'Z' for one that has ended and is not reaped
};

// The processes whose parent is this one: the controller's children (the tool starts no other).
std::vector<ChildProcess> Children() {
  std::vector<ChildProcess> out;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back({static_cast<pid_t>(pid), state});
  }
  closedir(proc);
  return out;
}

}  // namespace

std::vector<EndedChild> EndedChildren() {
  std::vector<EndedChild> out;
  for (const ChildProcess& c : Children()) {
    if (c.state != 'Z') continue;
    // WNOWAIT leaves the child to the library, which reaps it at its next launch or release.
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != c.pid) {
      continue;
    }
    std::string how = info.si_code == CLD_EXITED ? "exit status " + std::to_string(info.si_status)
                                                 : "killed by signal " + std::to_string(info.si_status);
    if (info.si_code == CLD_EXITED && info.si_status == CHILD_EXIT_NO_CHANNEL) {
      how = "the child could not attach to its channel, " + how;
    }
    out.push_back({static_cast<uint64_t>(c.pid), how});
  }
  return out;
}

bool WatchChildExits() { return true; }  // the system keeps an ended child until it is reaped
bool EndedChildrenVisible() { return true; }

int KillChildrenOf(const std::wstring&) {
  int killed = 0;
  for (const ChildProcess& c : Children()) {
    if (c.state != 'Z' && kill(c.pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

#endif

}  // namespace cmdtool
