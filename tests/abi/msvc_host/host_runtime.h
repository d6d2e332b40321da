// The little a freestanding Microsoft-ABI host needs, with no C runtime and no SDK: kernel32
// declared by hand, an entry point, the memory and string routines the compiler may call, output,
// checks, waits, the test child's log, and a census of the process's heaps.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef int BOOL;
typedef uint32_t DWORD;
typedef int(__stdcall* FARPROC)();

struct PROCESS_HEAP_ENTRY {
  void* lpData;
  DWORD cbData;
  uint8_t cbOverhead;
  uint8_t iRegionIndex;
  uint16_t wFlags;
  union {  // the block or region part, unused here but written by HeapWalk
    struct {
      HANDLE hMem;
      DWORD dwReserved[3];
    } Block;
    struct {
      DWORD dwCommittedSize;
      DWORD dwUnCommittedSize;
      void* lpFirstBlock;
      void* lpLastBlock;
    } Region;
  };
};
static_assert(sizeof(PROCESS_HEAP_ENTRY) == (sizeof(void*) == 4 ? 28 : 40), "the SDK's layout");
constexpr uint16_t PROCESS_HEAP_ENTRY_BUSY = 0x0004;
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD FILE_SHARE_ALL = 0x7;  // read, write, delete
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD WAIT_OBJECT_0 = 0;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE);
__declspec(dllimport) BOOL __stdcall CreateDirectoryA(const char*, void*);
__declspec(dllimport) HANDLE __stdcall CreateFileA(const char*, DWORD, DWORD, void*, DWORD, DWORD,
                                                   HANDLE);
__declspec(dllimport) BOOL __stdcall DeleteFileA(const char*);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW();
__declspec(dllimport) DWORD __stdcall GetCurrentProcessId();
__declspec(dllimport) DWORD __stdcall GetEnvironmentVariableA(const char*, char*, DWORD);
__declspec(dllimport) DWORD __stdcall GetModuleFileNameW(HMODULE, wchar_t*, DWORD);
__declspec(dllimport) HMODULE __stdcall GetModuleHandleW(const wchar_t*);
__declspec(dllimport) FARPROC __stdcall GetProcAddress(HMODULE, const char*);
__declspec(dllimport) BOOL __stdcall GetHandleInformation(HANDLE, DWORD*);
__declspec(dllimport) HANDLE __stdcall GetProcessHeap();
__declspec(dllimport) DWORD __stdcall GetProcessHeaps(DWORD, HANDLE*);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD);
__declspec(dllimport) DWORD __stdcall GetTempPathA(DWORD, char*);
__declspec(dllimport) DWORD __stdcall GetTickCount();
__declspec(dllimport) void* __stdcall HeapAlloc(HANDLE, DWORD, size_t);
__declspec(dllimport) BOOL __stdcall HeapFree(HANDLE, DWORD, void*);
__declspec(dllimport) BOOL __stdcall HeapLock(HANDLE);
__declspec(dllimport) BOOL __stdcall HeapUnlock(HANDLE);
__declspec(dllimport) BOOL __stdcall HeapWalk(HANDLE, PROCESS_HEAP_ENTRY*);
__declspec(dllimport) HMODULE __stdcall LoadLibraryW(const wchar_t*);
__declspec(dllimport) HANDLE __stdcall OpenProcess(DWORD, BOOL, DWORD);
__declspec(dllimport) BOOL __stdcall ReadFile(HANDLE, void*, DWORD, DWORD*, void*);
__declspec(dllimport) BOOL __stdcall RemoveDirectoryA(const char*);
__declspec(dllimport) BOOL __stdcall SetEnvironmentVariableA(const char*, const char*);
__declspec(dllimport) void* __stdcall SetUnhandledExceptionFilter(void*);
__declspec(dllimport) void __stdcall Sleep(DWORD);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);

}  // extern "C"

namespace host {

// Text built up in a fixed buffer (cut short when full).
class Text {
 public:
  Text& operator<<(const char* s);
  Text& operator<<(const wchar_t* s);  // ASCII only
  Text& operator<<(int32_t v);
  Text& operator<<(uint32_t v);
  Text& operator<<(const void* p);  // hexadecimal
  const char* c_str() const { return buf_; }
  uint32_t size() const { return n_; }

 private:
  char buf_[1024] = {};
  uint32_t n_ = 0;
};

void Print(const Text& t);  // with a line end
void Print(const char* s);

bool SameText(const char* a, const char* b);
uint32_t Length(const char* s);
bool StartsWith(const char* s, const char* prefix);

// Failures so far; each check prints the line and what it saw when it fails.
extern int failures;
bool Check(bool ok, int line, const char* what);
bool CheckEq(int32_t got, int32_t want, int line, const char* what);
bool CheckText(const char* got, const char* want, int line, const char* what);
#define CHECK(c) ::host::Check((c), __LINE__, #c)
#define CHECK_EQ(got, want) \
  ::host::CheckEq(static_cast<int32_t>(got), static_cast<int32_t>(want), __LINE__, #got)
#define CHECK_TEXT(got, want) ::host::CheckText((got), (want), __LINE__, #got)

// Limits scaled by CMDP_TEST_TIMEOUT_MULTIPLIER, as the other suites scale theirs.
uint32_t ScaledMs(uint32_t ms);
template <typename Pred>
bool WaitUntil(Pred pred, uint32_t limitMs) {
  const uint32_t t0 = GetTickCount();
  const uint32_t limit = ScaledMs(limitMs);
  for (;;) {
    if (pred()) return true;
    if (GetTickCount() - t0 >= limit) return pred();
    Sleep(10);
  }
}

// The host's arguments after its own name: up to 8 words (ASCII), split at spaces.
int ArgCount();
const char* Arg(int i);

// This executable's folder, with a trailing backslash, as a wide string.
const wchar_t* OwnFolder();

// A scratch folder for this run and the test child's log in it; the child is told of the log
// through CMDP_TC_LOG. RemoveScratch deletes both.
const char* LogPath();
void RemoveScratch();
// The log as it is now, NUL-terminated, lines ending in '\n'.
const char* ReadLog();
// Lines of the log that start with `prefix`.
int CountLines(const char* prefix);
// The n-th (0-based) line that starts with `prefix`, or null.
const char* NthLine(const char* prefix, int n, char* out, uint32_t cap);
// The number that follows `prefix` on its n-th line, or 0.
uint32_t NumberAfter(const char* prefix, int n);

// True once the process `pid` has ended (or cannot be seen).
bool ProcessEnded(uint32_t pid, uint32_t limitMs);

// The bytes all heaps of the process hand out, and the process's open handles (counted by
// asking about each handle value in turn: Wine's GetProcessHandleCount answers 0).
struct Census {
  uint32_t bytes;
  uint32_t blocks;
  uint32_t handles;
};
Census TakeCensus();
// True when `p` lies in a block some heap of the process has handed out.
bool InBusyBlock(const void* p);

// What operator delete was last given, and how often it ran (the host's own allocations).
extern const void* lastDeleted;
extern int deletes;

}  // namespace host

// The cases, defined by the test file: returns false for an unknown case name.
bool RunCase(const char* name);
