// Pipes to a child through posix_spawn; CPU times and resident memory from /proc and getrusage.
#if defined(_WIN32)
#error "support/posix/pipe.cpp is for POSIX builds"
#endif

#include "support/pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/posix/retry.h"
#include "platform/text.h"

extern char** environ;

namespace cmdp::platform {

struct ProcessObject;

void PipeEndClose(PipeEnd* end) {
  if (*end >= 0) close(static_cast<int>(*end));
  *end = -1;
}

bool PipeChildLaunch(const wchar_t* path, const char* arg, PipeChild* out) {
  if (out == nullptr || path == nullptr) return false;
  *out = PipeChild{};
  std::string file;
  if (!WideToAnsi(path, wcslen(path), &file)) return false;
  int in[2], outp[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(outp, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so only these two reach the child.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  std::vector<char> a0(file.begin(), file.end()), a1(arg, arg + std::strlen(arg));
  a0.push_back('\0');
  a1.push_back('\0');
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a0.data(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(outp[1]);
  if (rc != 0) {
    close(in[1]);
    close(outp[0]);
    errno = rc;
    return false;
  }
  out->process = ProcessOpen(static_cast<ProcessId>(pid));
  out->toChild = in[1];
  out->fromChild = outp[0];
  return true;
}


PipeEnd StandardInput() { return 0; }
PipeEnd StandardOutput() { return 1; }

bool PipeWriteAll(PipeEnd end, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = posix::RetryAfterSignal([&] { return write(static_cast<int>(end), p, n); });
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool PipeReadAll(PipeEnd end, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = posix::RetryAfterSignal([&] { return read(static_cast<int>(end), p, n); });
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

uint64_t ProcessCpuMicros(ProcessId id) {
  if (id == 0) {
    rusage ru = {};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  // The scheduler's run time of every thread, in nanoseconds, where the kernel keeps it; the
  // clock-tick totals of /proc/<id>/stat are 10 ms coarse, too coarse for an idle process.
  char taskDir[64];
  std::snprintf(taskDir, sizeof(taskDir), "/proc/%u/task", static_cast<unsigned>(id));
  if (DIR* dir = opendir(taskDir)) {
    uint64_t ns = 0;
    bool any = false;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string path = std::string(taskDir) + "/" + e->d_name + "/schedstat";
      FILE* f = std::fopen(path.c_str(), "re");
      if (f == nullptr) continue;
      unsigned long long run = 0;
      if (std::fscanf(f, "%llu", &run) == 1) {
        ns += run;
        any = true;
      }
      std::fclose(f);
    }
    closedir(dir);
    if (any) return ns / 1000u;
  }
  char statPath[64];
  std::snprintf(statPath, sizeof(statPath), "/proc/%u/stat", static_cast<unsigned>(id));
  FILE* f = std::fopen(statPath, "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  return (utime + stime) * 1000000ull / static_cast<unsigned long long>(hz);
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace cmdp::platform
