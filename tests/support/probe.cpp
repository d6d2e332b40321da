/*
 * Takes readings of the running process, its children and its shared-memory files from the
 * operating system: /proc and /dev/shm on Linux, Win32 calls on Windows. MeasureUsage combines the
 * descriptor count, the thread count and resident memory into one Usage, which Describe turns into
 * text; the other functions stand alone. Nothing is cached, so each call reads afresh. A source
 * that cannot be opened leaves its count at 0 or its list empty.
 */
#include "support/probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/process.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace cmdp::test {

namespace fs = std::filesystem;

namespace {

#if defined(__linux__)
// The error_code overloads keep a vanished or unreadable directory from throwing; an error ends
// the loop with the count so far.
size_t Entries(const char* dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}
#endif

}  // namespace

size_t OpenDescriptors() {
#if defined(_WIN32)
  DWORD handles = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &handles) ? handles : 0;
#elif defined(__linux__)
  // The iterator's own descriptor for this directory is counted too, equally in every reading, so
  // differences between readings stay right.
  return Entries("/proc/self/fd");
#else
  return 0;
#endif
}

size_t ThreadCount() {
  size_t n = 0;
#if defined(_WIN32)
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te;
    // Thread32First fails unless dwSize is set beforehand.
    te.dwSize = sizeof(te);
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      // The snapshot holds the threads of the whole system, hence the filter by owner.
      if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(snap);
  }
#elif defined(__linux__)
  n = Entries("/proc/self/task");
#endif
  return n;
}

double ProcessCpuMs() {
#if defined(_WIN32)
  // The C runtime's clock() counts wall time on Windows.
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& t) {
    // FILETIME counts steps of 100 ns, 10000 to the millisecond: 25000000 gives 2500.
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
  };
  return ms(kernel) + ms(user);
#else
  return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

Usage MeasureUsage() {
  Usage u{OpenDescriptors(), ThreadCount(), 0};
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) {
    u.rssKb = pmc.WorkingSetSize / 1024;
  }
#elif defined(__linux__)
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  // statm counts pages, total size first, then resident: 2560 resident pages of 4096 bytes give
  // 10240 KiB.
  if (statm >> pages >> resident) u.rssKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
  return u;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.descriptors) + " descriptors, " + std::to_string(u.threads) +
         " threads, " + std::to_string(u.rssKb) + " KiB resident";
}

size_t ZombieChildren() {
  size_t n = 0;
#if defined(__linux__)
  const long self = static_cast<long>(getpid());
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may go between the listing and this open; the line then stays empty, has no ')'
    // and is skipped.
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; the last ')' ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && state == 'Z' && ppid == self) ++n;
  }
#endif
  return n;
}

std::vector<std::string> ChannelFiles(uint32_t pid) {
  std::vector<std::string> out;
#if defined(__linux__)
  // "cmdp." and the object's name, which ends in "_<pid>" or, for a picture section,
  // "_<pid>_<generation>" (hexadecimal).
  char hex[16];
  std::snprintf(hex, sizeof(hex), "_%x", static_cast<unsigned>(pid));
  std::error_code ec;
  for (auto it = fs::directory_iterator("/dev/shm", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("cmdp.", 0) != 0) continue;
    const size_t at = name.find(hex);
    if (at == std::string::npos) continue;
    const size_t end = at + std::strlen(hex);
    // The id must end here, or a longer one would match: for "_1f", a name ending in "_1f2" is
    // refused and "_1f_3" is taken.
    if (end == name.size() || name[end] == '_') out.push_back(name);
  }
#else
  (void)pid;
#endif
  return out;
}

// The margin is in KiB, like Usage::rssKb: 512 MiB when either macro is defined, otherwise 16 MiB.
size_t RssMarginKb() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine, with its shadow, before
  // it reuses any; leaks are its leak checker's business at exit.
  return 512 * 1024;
#else
  return 16 * 1024;
#endif
}

}  // namespace cmdp::test
