// The few things the tool needs from the OS beyond the library: its own folder, the terminal
// test, argument text, and killing its children from outside (to show the watchdog at work).
#include <cstdlib>
#include <string>

#include "host.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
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

int KillChildrenOf(const std::wstring&) {
  // Every process whose parent is this one and that is no zombie: the controller's children.
  int killed = 0;
  pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state != 'Z' && kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  }
  closedir(proc);
  return killed;
}

#endif

}  // namespace cmdtool
