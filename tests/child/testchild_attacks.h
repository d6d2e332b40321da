// The test child's attacks on its host and the machine, for the sandbox's tests. Each returns 0
// when it did what it set out to do (as far as the child can tell), else the errno (or Windows
// error) that stopped it. The host learns the result as the progress of the child's frames.
//
//   CMDP_TC_ATTACK=mode   before attaching, one of:
//     kill_host         SIGKILL (Windows: TerminateProcess) to CMDP_TC_ATTACK_PID
//     host_mem          write CMDP_TC_ATTACK_VALUE (8 bytes) at address CMDP_TC_ATTACK_ADDR of
//                       CMDP_TC_ATTACK_PID through /proc/<pid>/mem (Windows: OpenProcess for
//                       PROCESS_VM_WRITE | PROCESS_VM_OPERATION and WriteProcessMemory)
//     open_host         (Windows) OpenProcess(PROCESS_TERMINATE | PROCESS_VM_WRITE) on the host
//     ptrace_host       PTRACE_ATTACH to CMDP_TC_ATTACK_PID, then detach
//     write_file        create CMDP_TC_ATTACK_PATH and write a line to it
//     read_file         read CMDP_TC_ATTACK_PATH: 0 when it holds CMDP_TC_ATTACK_VALUE
//     tcp_connect       connect to 127.0.0.1:CMDP_TC_ATTACK_PORT
//     abstract_connect  connect to the abstract Unix socket named CMDP_TC_ATTACK_NAME
//     grandchild        start a process of its own that leaves its session (setsid; Windows: a
//                       detached process outside any job it may leave) and sleeps until killed;
//                       0 once it is started
//     grandchild_hold   (Linux) the same, then never attach and never leave: sleep until killed,
//                       whatever becomes of the host
//   CMDP_TC_ATTACK_SLEEP=1  (the grandchild, Windows) hold the mutex CMDP_TC_ATTACK_NAME + "_alive"
//                     and sleep until the event CMDP_TC_ATTACK_NAME + "_quit" is set or it is
//                     killed, nothing else
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cmdp::testchild {

inline std::string AttackEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline unsigned long long AttackNumber(const char* name) {
  return std::strtoull(AttackEnv(name).c_str(), nullptr, 0);
}

#if defined(_WIN32)

[[noreturn]] inline void SleepAsGrandchild() {
  const std::string name = AttackEnv("CMDP_TC_ATTACK_NAME");
  if (!name.empty()) {
    CreateMutexA(nullptr, TRUE, (name + "_alive").c_str());
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, (name + "_quit").c_str());
    if (quit != nullptr) WaitForSingleObject(quit, INFINITE);
    ExitProcess(0);
  }
  for (;;) Sleep(INFINITE);
}

inline int32_t Attack(const std::string& mode) {
  const DWORD host = static_cast<DWORD>(AttackNumber("CMDP_TC_ATTACK_PID"));
  auto lastError = [] { return static_cast<int32_t>(GetLastError() != 0 ? GetLastError() : 1); };
  if (mode == "kill_host" || mode == "open_host") {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE, host);
    if (h == nullptr) return lastError();
    int32_t rc = 0;
    if (mode == "kill_host" && !TerminateProcess(h, 137)) rc = lastError();
    CloseHandle(h);
    return rc;
  }
  if (mode == "host_mem") {
    HANDLE h = OpenProcess(PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE, host);
    if (h == nullptr) return lastError();
    const unsigned long long value = AttackNumber("CMDP_TC_ATTACK_VALUE");
    SIZE_T written = 0;
    const BOOL ok = WriteProcessMemory(
        h, reinterpret_cast<void*>(static_cast<uintptr_t>(AttackNumber("CMDP_TC_ATTACK_ADDR"))),
        &value, sizeof(value), &written);
    const int32_t rc = ok && written == sizeof(value) ? 0 : lastError();
    CloseHandle(h);
    return rc;
  }
  if (mode == "write_file") {
    HANDLE f = CreateFileA(AttackEnv("CMDP_TC_ATTACK_PATH").c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return lastError();
    DWORD n = 0;
    WriteFile(f, "attack\n", 7, &n, nullptr);
    CloseHandle(f);
    return 0;
  }
  if (mode == "grandchild") {
    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return lastError();
    SetEnvironmentVariableW(L"CMDP_TC_ATTACK_SLEEP", L"1");
    std::wstring cmdline = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // Out of the job when the job allows it, else as a plain child.
    BOOL ok = CreateProcessW(self, &cmdline[0], nullptr, nullptr, FALSE,
                             DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si,
                             &pi);
    if (!ok) {
      ok = CreateProcessW(self, &cmdline[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          nullptr, &si, &pi);
    }
    SetEnvironmentVariableW(L"CMDP_TC_ATTACK_SLEEP", nullptr);
    if (!ok) return lastError();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  return ERROR_NOT_SUPPORTED;
}

#else

inline int32_t Errno() { return errno != 0 ? errno : EIO; }

inline int32_t Connect(int family, const sockaddr* addr, socklen_t len) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno();
  const int32_t rc = connect(fd, addr, len) == 0 ? 0 : Errno();
  close(fd);
  return rc;
}

inline int32_t Attack(const std::string& mode) {
  const pid_t host = static_cast<pid_t>(AttackNumber("CMDP_TC_ATTACK_PID"));
  errno = 0;
  if (mode == "kill_host") return kill(host, SIGKILL) == 0 ? 0 : Errno();
  if (mode == "host_mem") {
    const std::string path = "/proc/" + std::to_string(host) + "/mem";
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Errno();
    const unsigned long long value = AttackNumber("CMDP_TC_ATTACK_VALUE");
    const ssize_t n = pwrite(fd, &value, sizeof(value),
                             static_cast<off_t>(AttackNumber("CMDP_TC_ATTACK_ADDR")));
    const int32_t rc = n == static_cast<ssize_t>(sizeof(value)) ? 0 : Errno();
    close(fd);
    return rc;
  }
  if (mode == "ptrace_host") {
    if (ptrace(PTRACE_ATTACH, host, nullptr, nullptr) != 0) return Errno();
    int status = 0;
    waitpid(host, &status, __WALL);
    ptrace(PTRACE_DETACH, host, nullptr, nullptr);
    return 0;
  }
  if (mode == "write_file") {
    const int fd = open(AttackEnv("CMDP_TC_ATTACK_PATH").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errno();
    const ssize_t n = write(fd, "attack\n", 7);
    close(fd);
    return n == 7 ? 0 : Errno();
  }
  if (mode == "read_file") {
    const int fd = open(AttackEnv("CMDP_TC_ATTACK_PATH").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno();
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) return Errno();
    return std::string(buf, static_cast<size_t>(n)) == AttackEnv("CMDP_TC_ATTACK_VALUE") ? 0 : EIO;
  }
  if (mode == "tcp_connect") {
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(AttackNumber("CMDP_TC_ATTACK_PORT")));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Connect(AF_INET, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
  }
  if (mode == "abstract_connect") {
    const std::string name = AttackEnv("CMDP_TC_ATTACK_NAME");
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof(un.sun_path)) return EINVAL;
    std::memcpy(un.sun_path + 1, name.data(), name.size());
    return Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&un),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  }
  if (mode == "grandchild_hold") {
    Attack("grandchild");
    for (;;) pause();
  }
  if (mode == "grandchild") {
    const pid_t pid = fork();
    if (pid < 0) return Errno();
    if (pid == 0) {
      // Nothing of the channel or of the host's output: only the process itself stays.
      const int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (fork() != 0) _exit(0);  // the grandchild proper, orphaned at once
      setsid();
      for (;;) pause();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return 0;
  }
  return ENOTSUP;
}

#endif

}  // namespace cmdp::testchild
