// The freestanding host's runtime: entry point, memory, output, checks and the probes of the
// process the cases use. See host_runtime.h.
#include "host_runtime.h"

// What the compiler may call on its own, with no C runtime to provide it. Plain loops: a
// freestanding build does not turn them back into calls of themselves.
extern "C" {
// Compilers may turn plain initialisation into this call, such as the zeroing of a large buffer
// like the one in Text, so it must exist even if nothing here names it.
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dst;
}
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
// Bytes compare as unsigned: 0x80 ranks above 0x7f, whatever the signedness of char.
int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
// A pure virtual function called: a bug of the host.
int __cdecl _purecall() {
  host::Print("FAIL: pure virtual function called");
  ExitProcess(3);
}
// The linker symbol that Microsoft-ABI objects refer to when they use floating point; the C
// runtime normally defines it.
int _fltused = 0;
}

namespace host {
// Kept for comparing addresses only: by the time a test reads it, the block has been freed.
const void* lastDeleted = nullptr;
int deletes = 0;
}  // namespace host

// A request for 0 bytes becomes 1, so that the block has at least one byte of its own.
void* operator new(size_t n) { return HeapAlloc(GetProcessHeap(), 0, n != 0 ? n : 1); }
void operator delete(void* p) noexcept {
  // Recorded before the null test, so deleting a null pointer counts too.
  host::lastDeleted = p;
  ++host::deletes;
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}
// Forwards to the unsized form, which keeps the count at one per delete.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace host {
namespace {

char args[8][128];
int argCount = 0;
wchar_t ownFolder[512];
char scratch[300];
char logPath[320];
// Shared by all readers of the log: each ReadLog overwrites what an earlier call returned.
char logText[256 * 1024];

void ParseArgs() {
  const wchar_t* s = GetCommandLineW();
  // The program's own name, quoted or not.
  if (*s == L'"') {
    ++s;
    while (*s != 0 && *s != L'"') ++s;
    if (*s == L'"') ++s;
  } else {
    while (*s != 0 && *s != L' ' && *s != L'\t') ++s;
  }
  while (*s != 0 && argCount < 8) {
    while (*s == L' ' || *s == L'\t') ++s;
    // Trailing blanks end here; without this test they would add an empty argument.
    if (*s == 0) break;
    int n = 0;
    while (*s != 0 && *s != L' ' && *s != L'\t') {
      // Characters past the 127th are dropped but still consumed, so the tail of a long word does
      // not become the next argument.
      if (n < 127) args[argCount][n++] = static_cast<char>(*s);
      ++s;
    }
    args[argCount][n] = 0;
    ++argCount;
  }
}

// dst must already hold a terminated string shorter than cap: the text goes after it, cut to leave
// room for the NUL.
void Append(char* dst, uint32_t cap, const char* s) {
  uint32_t n = Length(dst);
  while (*s != 0 && n + 1 < cap) dst[n++] = *s++;
  dst[n] = 0;
}

void MakeScratch() {
  char temp[260];
  DWORD n = GetTempPathA(sizeof(temp), temp);
  // GetTempPathA answers 0 on failure and the size it needs when the buffer is too small. Either
  // way the prefix becomes empty and the folder is made in the current directory.
  if (n == 0 || n >= sizeof(temp)) {
    temp[0] = 0;
  }
  Text name;
  // The process id and tick count keep runs that overlap in separate folders.
  name << temp << "cmdp_msvc_host_" << GetCurrentProcessId() << "_" << GetTickCount();
  scratch[0] = 0;
  Append(scratch, sizeof(scratch), name.c_str());
  CreateDirectoryA(scratch, nullptr);
  logPath[0] = 0;
  Append(logPath, sizeof(logPath), scratch);
  Append(logPath, sizeof(logPath), "\\child.log");
  // Must happen before a case starts a child, which learns the path from the environment it
  // inherits.
  SetEnvironmentVariableA("CMDP_TC_LOG", logPath);
}

// A crash in the host, or in the library on its behalf, is reported and ends the run, rather
// than leaving Wine's debugger waiting.
long __stdcall OnCrash(void* pointers) {
  // The leading fields of the system's exception record. The filter's argument points to a
  // structure whose first member is the pointer to that record, hence the double indirection
  // below.
  struct Record {
    DWORD code;
    DWORD flags;
    void* next;
    void* address;
  };
  const Record* r = *static_cast<Record* const*>(pointers);
  Text t;
  t << "FAIL: crashed with exception " << reinterpret_cast<const void*>(r->code) << " at "
    << r->address;
  Print(t);
  ExitProcess(3);
}

}  // namespace

int failures = 0;

Text& Text::operator<<(const char* s) {
  while (s != nullptr && *s != 0 && n_ + 1 < sizeof(buf_)) buf_[n_++] = *s++;
  buf_[n_] = 0;
  return *this;
}
Text& Text::operator<<(const wchar_t* s) {
  while (s != nullptr && *s != 0 && n_ + 1 < sizeof(buf_)) buf_[n_++] = static_cast<char>(*s++);
  buf_[n_] = 0;
  return *this;
}
Text& Text::operator<<(uint32_t v) {
  char digits[12];
  int n = 0;
  // Digits come out lowest first and are appended in reverse; the loop runs at least once so that
  // 0 prints as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && n_ + 1 < sizeof(buf_)) buf_[n_++] = digits[--n];
  buf_[n_] = 0;
  return *this;
}
Text& Text::operator<<(int32_t v) {
  if (v < 0) {
    *this << "-";
    // Negated as unsigned, so the lowest value, -2147483648, gives 2147483648 without signed
    // overflow.
    return *this << (0u - static_cast<uint32_t>(v));
  }
  return *this << static_cast<uint32_t>(v);
}
Text& Text::operator<<(const void* p) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  *this << "0x";
  // Starts at the top four bits, shift 28 for 32-bit pointers and 60 for 64-bit ones, and keeps
  // leading zeros.
  for (int shift = static_cast<int>(sizeof(v)) * 8 - 4; shift >= 0; shift -= 4) {
    const char d[2] = {"0123456789abcdef"[(v >> shift) & 0xf], 0};
    *this << d;
  }
  return *this;
}

void Print(const char* s) {
  DWORD written = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  WriteFile(out, s, Length(s), &written, nullptr);
  WriteFile(out, "\r\n", 2, &written, nullptr);
}
void Print(const Text& t) { Print(t.c_str()); }

uint32_t Length(const char* s) {
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}
bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
bool StartsWith(const char* s, const char* prefix) {
  while (*prefix != 0) {
    // If s ends first, its NUL differs from the prefix character and the loop stops before reading
    // past it.
    if (*s++ != *prefix++) return false;
  }
  return true;
}

bool Check(bool ok, int line, const char* what) {
  if (!ok) {
    ++failures;
    Text t;
    t << "FAIL line " << line << ": " << what;
    Print(t);
  }
  return ok;
}
bool CheckEq(int32_t got, int32_t want, int line, const char* what) {
  if (got != want) {
    ++failures;
    Text t;
    t << "FAIL line " << line << ": " << what << " is " << got << ", expected " << want;
    Print(t);
  }
  return got == want;
}
bool CheckText(const char* got, const char* want, int line, const char* what) {
  // A null got is a failure, printed as (none); want must not be null.
  const bool ok = got != nullptr && SameText(got, want);
  if (!ok) {
    ++failures;
    Text t;
    t << "FAIL line " << line << ": " << what << " is \"" << (got != nullptr ? got : "(none)")
      << "\", expected \"" << want << "\"";
    Print(t);
  }
  return ok;
}

uint32_t ScaledMs(uint32_t ms) {
  char v[16];
  const DWORD n = GetEnvironmentVariableA("CMDP_TEST_TIMEOUT_MULTIPLIER", v, sizeof(v));
  uint32_t k = 0;
  // Leading digits form the multiplier: "3" turns 5000 ms into 15000, while an unset variable or a
  // zero leaves the limit as it is.
  for (DWORD i = 0; i < n && i < sizeof(v) && v[i] >= '0' && v[i] <= '9'; ++i) {
    k = k * 10 + static_cast<uint32_t>(v[i] - '0');
  }
  return ms * (k != 0 ? k : 1);
}

int ArgCount() { return argCount; }
const char* Arg(int i) { return i >= 0 && i < argCount ? args[i] : ""; }
const wchar_t* OwnFolder() { return ownFolder; }
const char* LogPath() { return logPath; }

void RemoveScratch() {
  // The log goes first, because RemoveDirectoryA removes only an empty folder.
  DeleteFileA(logPath);
  RemoveDirectoryA(scratch);
}

const char* ReadLog() {
  logText[0] = 0;
  HANDLE f = CreateFileA(logPath, GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  // A log that does not exist yet reads as empty, so a poll can begin before the child has written
  // anything.
  if (f == INVALID_HANDLE_VALUE) return logText;
  DWORD got = 0;
  if (!ReadFile(f, logText, sizeof(logText) - 1, &got, nullptr)) got = 0;
  CloseHandle(f);
  logText[got] = 0;
  return logText;
}

namespace {
// The n-th (0-based) line of `s` that starts with `prefix`, copied to `out`; null when none.
const char* FindLine(const char* s, const char* prefix, int n, char* out, uint32_t cap) {
  while (*s != 0) {
    const char* end = s;
    while (*end != 0 && *end != '\n') ++end;
    // n drops only on lines that match: with n = 1 the first match lowers it to 0 and the second
    // is taken.
    if (StartsWith(s, prefix) && n-- == 0) {
      uint32_t len = 0;
      while (s + len < end && s[len] != '\r' && len + 1 < cap) {
        out[len] = s[len];
        ++len;
      }
      out[len] = 0;
      return out;
    }
    s = *end == 0 ? end : end + 1;
  }
  return nullptr;
}
}  // namespace

const char* NthLine(const char* prefix, int n, char* out, uint32_t cap) {
  return FindLine(ReadLog(), prefix, n, out, cap);
}

int CountLines(const char* prefix) {
  // Read once, so every pass of the loop below searches the same snapshot even while the child is
  // writing.
  const char* text = ReadLog();
  char line[512];
  int n = 0;
  while (FindLine(text, prefix, n, line, sizeof(line)) != nullptr) ++n;
  return n;
}

uint32_t NumberAfter(const char* prefix, int n) {
  char line[512];
  if (NthLine(prefix, n, line, sizeof(line)) == nullptr) return 0;
  uint32_t v = 0;
  for (const char* p = line + Length(prefix); *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  return v;
}

bool ProcessEnded(uint32_t pid, uint32_t limitMs) {
  HANDLE h = OpenProcess(SYNCHRONIZE, 0, pid);
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, ScaledMs(limitMs)) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

namespace {
// Calls `visit` on every busy block of every heap of the process.
template <typename Visit>
void EachBusyBlock(Visit visit) {
  HANDLE heaps[128];
  const DWORD n = GetProcessHeaps(128, heaps);
  // The count returned can exceed the array's 128 entries, hence the second bound in the loop.
  for (DWORD i = 0; i < n && i < 128; ++i) {
    if (!HeapLock(heaps[i])) continue;
    // A zeroed entry tells HeapWalk to begin at the heap's first element. The heap stays locked
    // during the walk, so visit must not allocate or free.
    PROCESS_HEAP_ENTRY e = {};
    while (HeapWalk(heaps[i], &e)) {
      if ((e.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) visit(e);
    }
    HeapUnlock(heaps[i]);
  }
}
}  // namespace

Census TakeCensus() {
  Census c = {0, 0, 0};
  EachBusyBlock([&](const PROCESS_HEAP_ENTRY& e) {
    c.bytes += e.cbData;
    ++c.blocks;
  });
  // Handle values are multiples of 4, so this asks about 4, 8 and so on up to 0xfffc.
  for (uintptr_t h = 4; h < 0x10000; h += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++c.handles;
  }
  return c;
}

bool InBusyBlock(const void* p) {
  bool found = false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  EachBusyBlock([&](const PROCESS_HEAP_ENTRY& e) {
    const auto from = reinterpret_cast<uintptr_t>(e.lpData);
    if (at >= from && at < from + e.cbData) found = true;
  });
  return found;
}

}  // namespace host

// The entry point: `<host>.exe CASE`. Exits 0 when the case passed, 1 when a check failed, 2 for
// an unknown case, 3 on a crash.
extern "C" void __cdecl HostEntry() {
  // Installed first, so that a crash during the set-up below is reported too.
  SetUnhandledExceptionFilter(reinterpret_cast<void*>(&host::OnCrash));
  host::ParseArgs();
  const DWORD n = GetModuleFileNameW(nullptr, host::ownFolder, 500);
  uint32_t cut = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (host::ownFolder[i] == L'\\' || host::ownFolder[i] == L'/') cut = i + 1;
  }
  host::ownFolder[cut] = 0;
  host::MakeScratch();
  const char* name = host::Arg(0);
  // True means only that the name was found; whether the case passed is told by host::failures.
  bool known = RunCase(name);
  host::RemoveScratch();
  host::Text t;
  if (!known) {
    t << "unknown case \"" << name << "\"";
    host::Print(t);
    ExitProcess(2);
  }
  t << (host::failures == 0 ? "PASS " : "FAILED ") << name << " (" << host::failures
    << " failed checks)";
  host::Print(t);
  ExitProcess(host::failures == 0 ? 0 : 1);
}
