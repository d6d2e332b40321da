/* The C host's surroundings with no C runtime and no SDK, for the host built by clang as
   Microsoft's compiler builds a program: kernel32 declared by hand, an entry point, and the two
   memory routines the compiler may call. */
#include "c_host_rt.h"

typedef void* HANDLE;
typedef int BOOL;
typedef uint32_t DWORD;

__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW(void);
__declspec(dllimport) DWORD __stdcall GetModuleFileNameW(HANDLE, wchar_t*, DWORD);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD);
__declspec(dllimport) DWORD __stdcall GetTickCount(void);
__declspec(dllimport) BOOL __stdcall SetEnvironmentVariableA(const char*, const char*);
__declspec(dllimport) void __stdcall Sleep(DWORD);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE, const void*, DWORD, DWORD*, void*);

void* memset(void* dst, int c, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  while (n-- > 0) *d++ = (unsigned char)c;
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  const unsigned char* s = (const unsigned char*)src;
  while (n-- > 0) *d++ = *s++;
  return dst;
}

int _fltused = 0;

void rt_out(const char* text) {
  DWORD n = 0, written = 0;
  while (text[n] != '\0') ++n;
  WriteFile(GetStdHandle((DWORD)-11), text, n, &written, 0);
}

void rt_setenv(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

void rt_sleep_ms(uint32_t ms) { Sleep(ms); }

uint32_t rt_ticks_ms(void) { return GetTickCount(); }

void rt_self_dir(char* buf, size_t capacity) {
  wchar_t wide[1024];
  DWORD n = GetModuleFileNameW(0, wide, 1024);
  DWORD i;
  size_t cut = 0;
  buf[0] = '\0';
  if (n == 0 || n >= 1024 || n >= capacity) return;
  /* The test's folders are plain ASCII; anything else is refused, not guessed. */
  for (i = 0; i < n; ++i) {
    if (wide[i] >= 0x80) return;
    buf[i] = (char)wide[i];
    if (wide[i] == L'\\' || wide[i] == L'/') cut = i + 1;
  }
  buf[cut] = '\0';
}

const char* rt_exe_suffix(void) { return ".exe"; }

void rt_exit(int code) { ExitProcess((unsigned)code); }

/* The case is the command line's last word. */
void __cdecl HostEntry(void) {
  static char name[64];
  const wchar_t* line = GetCommandLineW();
  const wchar_t* last = line;
  const wchar_t* p;
  int i = 0;
  for (p = line; *p != 0; ++p) {
    if (*p == L' ' && p[1] != 0 && p[1] != L' ') last = p + 1;
  }
  while (last[i] != 0 && last[i] != L' ' && last[i] != L'"' && i < 63) {
    name[i] = (char)last[i];
    ++i;
  }
  name[i] = '\0';
  ExitProcess((unsigned)host_main(name));
}
