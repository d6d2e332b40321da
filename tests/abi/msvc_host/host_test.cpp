// A host built as Microsoft's compiler builds one (clang for i686-pc-windows-msvc or
// x86_64-pc-windows-msvc, freestanding), driving cmdProcess.dll and the test child through the
// class's Microsoft layout.
//
// CMDP_HOST_LINKED=1 links cmdProcess.lib and calls Create and Release through its imports (and
// derives a mock from the class; built at -O2 and, as a debug host, at -O0); CMDP_HOST_LINKED=0
// imports nothing from the library and finds Create and Release with LoadLibrary and
// GetProcAddress. Either way every
// exported name is looked up first: under Wine a host whose import is missing starts anyway and
// only fails at the first call.
#include "cmdProcess.h"
#include "host_runtime.h"

#if !defined(CMDP_HOST_LINKED)
#error "CMDP_HOST_LINKED must be 0 or 1"
#endif

using host::Text;

namespace {

// The members a Microsoft compiler exports for the class, with the meaning each has.
#if defined(_M_X64)
constexpr const char kCreateName[] = "?Create@ktCmdProcess@@SAPEAV1@XZ";
constexpr const char kReleaseName[] = "?Release@ktCmdProcess@@QEAAXXZ";
constexpr const char kConstructName[] = "??0ktCmdProcess@@IEAA@XZ";
constexpr const char kCopyName[] = "??0ktCmdProcess@@QEAA@AEBV0@@Z";
constexpr const char kAssignName[] = "??4ktCmdProcess@@QEAAAEAV0@AEBV0@@Z";
constexpr const char kDestructName[] = "??1ktCmdProcess@@UEAA@XZ";
constexpr const char kFrameSizeName[] = "?GetFrameSize@ktCmdProcess@@QEAAHXZ";
constexpr const char kInPlaceName[] = "?SetFrameInPlace@ktCmdProcess@@QEAAX_N@Z";
constexpr const char kSetSandboxName[] = "?SetSandbox@ktCmdProcess@@QEAA_NPEBUktSandboxSettings@@@Z";
constexpr const char kSandboxLayersName[] = "?GetSandboxLayers@ktCmdProcess@@QEAAHPEAH@Z";
#else
constexpr const char kCreateName[] = "?Create@ktCmdProcess@@SAPAV1@XZ";
constexpr const char kReleaseName[] = "?Release@ktCmdProcess@@QAEXXZ";
constexpr const char kConstructName[] = "??0ktCmdProcess@@IAE@XZ";
constexpr const char kCopyName[] = "??0ktCmdProcess@@QAE@ABV0@@Z";
constexpr const char kAssignName[] = "??4ktCmdProcess@@QAEAAV0@ABV0@@Z";
constexpr const char kDestructName[] = "??1ktCmdProcess@@UAE@XZ";
constexpr const char kFrameSizeName[] = "?GetFrameSize@ktCmdProcess@@QAEHXZ";
constexpr const char kInPlaceName[] = "?SetFrameInPlace@ktCmdProcess@@QAEX_N@Z";
constexpr const char kSetSandboxName[] = "?SetSandbox@ktCmdProcess@@QAE_NPBUktSandboxSettings@@@Z";
constexpr const char kSandboxLayersName[] = "?GetSandboxLayers@ktCmdProcess@@QAEHPAH@Z";
#endif
constexpr const char kVftableName[] = "??_7ktCmdProcess@@6B@";
const char* const kMicrosoftNames[] = {kCreateName,   kReleaseName,  kConstructName, kCopyName,
                                       kAssignName,   kDestructName, kVftableName,  kFrameSizeName,
                                       kInPlaceName,
                                       kSetSandboxName, kSandboxLayersName};
// MinGW hosts' names, served by the same library.
const char* const kGccNames[] = {"_ZN12ktCmdProcess6CreateEv", "_ZN12ktCmdProcess7ReleaseEv",
                                 "_ZN12ktCmdProcessD0Ev",      "_ZN12ktCmdProcessD1Ev",
                                 "_ZN12ktCmdProcessD2Ev",      "_ZTI12ktCmdProcess",
                                 "_ZTV12ktCmdProcess",         "_ZN12ktCmdProcess12GetFrameSizeEv",
                                 "_ZN12ktCmdProcess15SetFrameInPlaceEb",
                                 "_ZN12ktCmdProcess10SetSandboxEPK17ktSandboxSettings",
                                 "_ZN12ktCmdProcess16GetSandboxLayersEPi"};

using CreateFn = ktCmdProcess*(__cdecl*)();
using ReleaseFn = void(__thiscall*)(ktCmdProcess*);
using ConstructFn = void*(__thiscall*)(void*);
using CopyFn = void*(__thiscall*)(void*, const void*);
using DestructFn = void(__thiscall*)(void*);
using DestroyFn = void*(__thiscall*)(void*, uint32_t);
using FrameSizeFn = int32_t(__thiscall*)(ktCmdProcess*);
using InPlaceFn = void(__thiscall*)(ktCmdProcess*, bool);
using SetSandboxFn = bool(__thiscall*)(ktCmdProcess*, const ktSandboxSettings*);
using SandboxLayersFn = int32_t(__thiscall*)(ktCmdProcess*, int32_t*);

HMODULE library = nullptr;
ReleaseFn releaseProc = nullptr;
CreateFn createProc = nullptr;
FrameSizeFn frameSizeProc = nullptr;
InPlaceFn inPlaceProc = nullptr;
SetSandboxFn setSandboxProc = nullptr;
SandboxLayersFn sandboxLayersProc = nullptr;

// Hides a pointer's origin from the optimiser, so that calls through it are made as written.
template <typename T>
T* Opaque(T* p) {
  __asm__("" : "+r"(p));
  return p;
}

FARPROC Find(const char* name) { return GetProcAddress(library, name); }

// Loads (or finds) the library and checks that both name sets are there.
bool Bind() {
#if CMDP_HOST_LINKED
  library = GetModuleHandleW(L"cmdProcess.dll");
#else
  library = LoadLibraryW(L"cmdProcess.dll");
#endif
  if (!CHECK(library != nullptr)) return false;
  bool all = true;
  for (const char* name : kMicrosoftNames) {
    if (Find(name) == nullptr) {
      all = false;
      Text t;
      t << "FAIL: cmdProcess.dll does not export " << name;
      host::Print(t);
      ++host::failures;
    }
  }
  for (const char* name : kGccNames) {
    if (Find(name) == nullptr) {
      all = false;
      Text t;
      t << "FAIL: cmdProcess.dll does not export " << name;
      host::Print(t);
      ++host::failures;
    }
  }
  createProc = reinterpret_cast<CreateFn>(Find(kCreateName));
  releaseProc = reinterpret_cast<ReleaseFn>(Find(kReleaseName));
  frameSizeProc = reinterpret_cast<FrameSizeFn>(Find(kFrameSizeName));
  inPlaceProc = reinterpret_cast<InPlaceFn>(Find(kInPlaceName));
  setSandboxProc = reinterpret_cast<SetSandboxFn>(Find(kSetSandboxName));
  sandboxLayersProc = reinterpret_cast<SandboxLayersFn>(Find(kSandboxLayersName));
#if CMDP_HOST_LINKED
  // The imports lead where the names do.
  CHECK(reinterpret_cast<const void*>(&ktCmdProcess::Create) ==
        reinterpret_cast<const void*>(Find(kCreateName)));
#endif
  return all;
}

ktCmdProcess* Create() {
#if CMDP_HOST_LINKED
  return ktCmdProcess::Create();
#else
  return createProc();
#endif
}

void Release(ktCmdProcess* c) {
#if CMDP_HOST_LINKED
  Opaque(c)->Release();
#else
  releaseProc(Opaque(c));
#endif
}

void SetInPlace(ktCmdProcess* c, bool inPlace) {
#if CMDP_HOST_LINKED
  Opaque(c)->SetFrameInPlace(inPlace);
#else
  inPlaceProc(Opaque(c), inPlace);
#endif
}

bool SetSandboxOf(ktCmdProcess* c, const ktSandboxSettings* settings) {
#if CMDP_HOST_LINKED
  return Opaque(c)->SetSandbox(settings);
#else
  return setSandboxProc(Opaque(c), settings);
#endif
}

int32_t SandboxLayersOf(ktCmdProcess* c, int32_t* refused) {
#if CMDP_HOST_LINKED
  return Opaque(c)->GetSandboxLayers(refused);
#else
  return sandboxLayersProc(Opaque(c), refused);
#endif
}

int32_t FrameSizeOf(ktCmdProcess* c) {
#if CMDP_HOST_LINKED
  return Opaque(c)->GetFrameSize();
#else
  return frameSizeProc(Opaque(c));
#endif
}

// What the callbacks saw. Both run on the library's worker thread, one worker at a time.
constexpr uint32_t kFrameSize = 64;
struct FrameSeen {
  int32_t delivered;  // GetFrameSize in the callback
  int32_t arg1;
  int32_t arg2;
  int32_t progress;
  uint8_t bytes[kFrameSize];
};
FrameSeen frames[16];
int32_t frameCount = 0;
// The controller whose frames OnFrame asks GetFrameSize about.
ktCmdProcess* framesOf = nullptr;
int32_t statuses[512];
int32_t statusCount = 0;

void __cdecl OnFrame(const void* frame, int32_t arg1, int32_t arg2, int32_t progress) {
  const int32_t i = __atomic_load_n(&frameCount, __ATOMIC_ACQUIRE);
  if (i < 16) {
    frames[i].delivered = framesOf != nullptr ? FrameSizeOf(framesOf) : -1;
    frames[i].arg1 = arg1;
    frames[i].arg2 = arg2;
    frames[i].progress = progress;
    const auto* p = static_cast<const uint8_t*>(frame);
    for (uint32_t j = 0; j < kFrameSize; ++j) frames[i].bytes[j] = p[j];
  }
  __atomic_store_n(&frameCount, i + 1, __ATOMIC_RELEASE);
}

void __cdecl OnStatus(int32_t value) {
  const int32_t i = __atomic_load_n(&statusCount, __ATOMIC_ACQUIRE);
  if (i < 512) statuses[i] = value;
  __atomic_store_n(&statusCount, i + 1, __ATOMIC_RELEASE);
}

int32_t Frames() { return __atomic_load_n(&frameCount, __ATOMIC_ACQUIRE); }
int CountStatus(int32_t value) {
  const int32_t n = __atomic_load_n(&statusCount, __ATOMIC_ACQUIRE);
  int k = 0;
  for (int32_t i = 0; i < n && i < 512; ++i) k += statuses[i] == value ? 1 : 0;
  return k;
}
void ResetRecords() {
  __atomic_store_n(&frameCount, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&statusCount, 0, __ATOMIC_RELEASE);
}

// The test child beside this executable.
const wchar_t* TestChild() {
  static wchar_t path[600];
  uint32_t n = 0;
  for (const wchar_t* s = host::OwnFolder(); *s != 0 && n < 500; ++s) path[n++] = *s;
  for (const wchar_t* s = L"cmdp_testchild.exe"; *s != 0; ++s) path[n++] = *s;
  path[n] = 0;
  return path;
}

// A controller set up as a host would: the test child and both callbacks.
ktCmdProcess* NewController() {
  ktCmdProcess* c = Create();
  if (!CHECK(c != nullptr)) return nullptr;
  c->SetChildPath(TestChild());
  c->SetFrameCallback(&OnFrame);
  c->SetStatusCallback(&OnStatus);
  return c;
}

// Calls slot `slot` of `self`'s vftable with `count` argument words, and stores in `popped` how
// many bytes the callee took off the stack. On x86 the slots are __thiscall, and each must remove
// exactly its own arguments (4 bytes a word). On x64 the caller removes them, so 0 is right, and
// passing a slot more words than it takes is harmless: every word goes in a register or a stack
// slot of the caller's.
constexpr uint32_t kPoppedPerWord = sizeof(void*) == 4 ? 4 : 0;
#if defined(_M_X64)
uintptr_t Raw(void* self, int slot, const uintptr_t* words, uint32_t count, uint32_t* popped) {
  const void* const* table = *static_cast<const void* const* const*>(self);
  uintptr_t w[5] = {0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < count && i < 5; ++i) w[i] = words[i];
  using Slot = uintptr_t (*)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  const uintptr_t rax = reinterpret_cast<Slot>(const_cast<void*>(table[slot]))(self, w[0], w[1], w[2], w[3], w[4]);
  *popped = 0;
  return rax;
}
#else
// Calls slot `slot` of `self`'s vftable as __thiscall with `count` stack words, and stores in
// `popped` how many bytes the callee took off the stack.
extern "C" uint32_t __cdecl CallSlot(const void* fn, void* self, const uintptr_t* words,
                                     uint32_t count, uint32_t* popped);
__asm__(R"(
  .text
  .globl _CallSlot
_CallSlot:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 16(%ebp), %esi
  movl 20(%ebp), %ebx
1:
  testl %ebx, %ebx
  jz 2f
  decl %ebx
  pushl (%esi,%ebx,4)
  jmp 1b
2:
  movl %esp, %edi
  movl 12(%ebp), %ecx
  call *8(%ebp)
  movl %esp, %edx
  subl %edi, %edx
  movl 24(%ebp), %ecx
  movl %edx, (%ecx)
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

uintptr_t Raw(void* self, int slot, const uintptr_t* words, uint32_t count, uint32_t* popped) {
  const void* const* table = *static_cast<const void* const* const*>(self);
  return CallSlot(table[slot], self, words, count, popped);
}
#endif

bool WaitCommands(int n) {
  return host::WaitUntil([&] { return host::CountLines("cmd ") >= n; }, 5000);
}
const char* LastCommand(int n) {
  static char line[512];
  return host::NthLine("cmd ", n - 1, line, sizeof(line));
}

// ---- the cases ----

// Both name sets, and the class's own members as a Microsoft compiler would have made them.
void Exports() {
  const void* vftable = reinterpret_cast<const void*>(Find(kVftableName));
  auto construct = reinterpret_cast<ConstructFn>(Find(kConstructName));
  auto copy = reinterpret_cast<CopyFn>(Find(kCopyName));
  auto assign = reinterpret_cast<CopyFn>(Find(kAssignName));
  auto destruct = reinterpret_cast<DestructFn>(Find(kDestructName));
  // An object of the class is its vftable pointer; a derived class's words follow.
  uintptr_t a[2] = {0x11111111u, 0x22222222u};
  uintptr_t b[2] = {0x33333333u, 0x44444444u};
  CHECK(construct(a) == a);
  CHECK(reinterpret_cast<const void*>(a[0]) == vftable);
  CHECK(a[1] == 0x22222222u);
  CHECK(copy(b, a) == b);
  CHECK(reinterpret_cast<const void*>(b[0]) == vftable);
  CHECK(b[1] == 0x44444444u);
  // Assignment copies nothing and returns the assigned-to object.
  b[0] = 0x55555555u;
  CHECK(assign(b, a) == b);
  CHECK(b[0] == 0x55555555u);
  CHECK(b[1] == 0x44444444u);
  // The destructor puts the class's own table back, as the base part's end requires.
  destruct(b);
  CHECK(reinterpret_cast<const void*>(b[0]) == vftable);
  // Slot 0 of the class's table is its scalar deleting destructor: with flags 0 it frees nothing.
  uint32_t popped = 0;
  const uintptr_t noDelete = 0;
  CHECK(Raw(a, 0, &noDelete, 1, &popped) == reinterpret_cast<uintptr_t>(a));
  CHECK_EQ(popped, kPoppedPerWord);

  // Release of a null controller does nothing, through the name and (linked) the import.
  releaseProc(Opaque(static_cast<ktCmdProcess*>(nullptr)));
  Release(nullptr);
}

// Every slot, called raw on a controller with no child path (so that nothing starts): each
// removes exactly its own arguments and answers what an idle controller answers; bool results
// are read from AL alone.
void Slots() {
  ktCmdProcess* c = Create();
  if (!CHECK(c != nullptr)) return;
  c->SetChildPath(nullptr);
  static const wchar_t kPath[] = L"x";
  const uintptr_t pathWord = reinterpret_cast<uintptr_t>(kPath);
  struct Case {
    int slot;
    const char* what;
    uint32_t count;
    uintptr_t words[5];
    bool isBool;
    int32_t result;
  };
  const Case cases[] = {
      {1, "Start", 0, {}, true, 0},
      {2, "Probe", 0, {}, true, 0},
      {3, "IsRunning", 0, {}, true, 0},
      {4, "Open", 5, {pathWord, 1, 2, 3, 4}, false, 0},
      {5, "Run", 0, {}, true, 1},  // nothing to start: true without sending
      {6, "Stop", 0, {}, true, 0},
      {7, "Pause", 0, {}, true, 0},
      {8, "SetFlag", 1, {0x101}, false, 0},
      {9, "SetValue", 1, {5}, false, 0},
      {10, "Seek", 2, {5, 6}, false, 0},
      {11, "GetProgress", 0, {}, false, 0},
      {12, "GetState", 0, {}, false, STATE_STOPPED},  // Stop marked it
      {13, "SetChildPath", 1, {0}, false, 0},
      {14, "SetFrameCallback", 1, {0}, false, 0},
      {15, "SetStatusCallback", 1, {0}, false, 0},
  };
  for (const Case& k : cases) {
    uint32_t popped = 0xdead;
    uint32_t eax = static_cast<uint32_t>(Raw(c, k.slot, k.words, k.count, &popped));
    // Slots 13 to 15 return nothing; a bool is AL alone.
    const uint32_t result = k.isBool ? (eax & 0xff) : eax;
    if (popped != kPoppedPerWord * k.count || (k.slot <= 12 && result != static_cast<uint32_t>(k.result))) {
      ++host::failures;
      Text t;
      t << "FAIL: slot " << k.slot << " (" << k.what << ") removed " << popped
        << " bytes of arguments (expected " << 4 * k.count << ") and returned " << eax;
      host::Print(t);
    }
  }
  // Slot 0 with the delete flag: the controller ends, the call returns the object.
  uint32_t popped = 0;
  const uintptr_t deleteFlag = 1;
  CHECK(Raw(c, 0, &deleteFlag, 1, &popped) == reinterpret_cast<uintptr_t>(c));
  CHECK_EQ(popped, kPoppedPerWord);
  CHECK_EQ(host::CountLines("start "), 0);
}

// What each operation answers on a controller whose child path is set but which has started
// nothing: no watchdog, so commands cannot be sent.
void Idle() {
  ktCmdProcess* c = NewController();
  if (c == nullptr) return;
  CHECK_EQ(c->GetState(), STATE_IDLE);
  CHECK_EQ(c->GetProgress(), 0);
  CHECK(!c->IsRunning());
  CHECK(!c->Probe());
  CHECK(!c->Pause());
  CHECK_EQ(c->SetFlag(true), 0);
  CHECK_EQ(c->SetValue(7), 0);
  CHECK_EQ(c->Seek(7, 8), 0);
  CHECK_EQ(FrameSizeOf(c), 0);  // no frame being delivered
  // The sandbox's settings arrive whole: a wrong size or mode is refused, off is taken, and
  // nothing has been launched in one.
  ktSandboxSettings sandbox = {sizeof(ktSandboxSettings), SANDBOX_OFF, 0, 0, 0, 0, 0, nullptr};
  CHECK(SetSandboxOf(c, &sandbox));
  sandbox.mode = 7;
  CHECK(!SetSandboxOf(c, &sandbox));
  sandbox.mode = SANDBOX_ON;
  sandbox.size = 4;
  CHECK(!SetSandboxOf(c, &sandbox));
  CHECK(SetSandboxOf(c, nullptr));
  int32_t refused = -1;
  CHECK_EQ(SandboxLayersOf(c, &refused), 0);
  CHECK_EQ(refused, 0);
  CHECK_EQ(c->Open(nullptr, 1, 2, 3, 4), 1);  // a null path: 1, nothing sent
  CHECK(!c->Stop());
  CHECK_EQ(c->GetState(), STATE_STOPPED);  // marked before trying to send
  delete c;
  CHECK_EQ(host::CountLines("start "), 0);
}

// Each command reaches the child with its code and value, and moves the state.
void Commands() {
  ktCmdProcess* c = NewController();
  if (c == nullptr) return;
  int sent = 0;
  CHECK(c->Run());
  CHECK_EQ(c->GetState(), STATE_RUNNING);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 11 0");
  CHECK_EQ(CountStatus(STATUS_READY), 1);

  CHECK(c->Pause());
  CHECK_EQ(c->GetState(), STATE_PAUSED);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 12 0");

  CHECK_EQ(c->SetFlag(true), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 16 1");
  CHECK_EQ(c->SetFlag(false), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 16 0");
  // The flag is the low byte of its stack word; the rest is whatever the caller left there.
  uint32_t popped = 0;
  const uintptr_t falseWord = 0xffffff00u;
  CHECK_EQ(static_cast<int32_t>(Raw(c, 8, &falseWord, 1, &popped)), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 16 0");
  const uintptr_t trueWord = 0xabcdef01u;
  CHECK_EQ(static_cast<int32_t>(Raw(c, 8, &trueWord, 1, &popped)), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 16 1");

  CHECK_EQ(c->SetValue(-123456), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 17 -123456");
  CHECK_EQ(c->Seek(777, 99), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 14 777");
  CHECK(!c->Probe());  // answered
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 32 0");
  CHECK_EQ(c->GetState(), STATE_PAUSED);

  // Open's payload: the two values and the path; the unused words go nowhere.
  CHECK_EQ(c->Open(L"dir with spaces/clip.y4", 7, 555, -8, 666), 1);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 1 268 7 -8 dir with spaces/clip.y4");

  CHECK(c->Run());
  CHECK_EQ(c->GetState(), STATE_RUNNING);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 11 0");
  CHECK(c->Stop());
  CHECK_EQ(c->GetState(), STATE_STOPPED);
  CHECK(WaitCommands(++sent));
  CHECK_TEXT(LastCommand(sent), "cmd 15 0");

  CHECK_EQ(host::CountLines("start "), 1);  // nobody was replaced
  CHECK_EQ(CountStatus(STATUS_LOST), 0);
  Release(c);
}

// Frames and progress through the callbacks: copied, then delivered in place.
void FramesAndProgress() {
  for (int pass = 0; pass < 2; ++pass) {
    const bool inPlace = pass == 1;
    // The controller before is released: no callback runs any more.
    ResetRecords();
    SetEnvironmentVariableA("CMDP_TC_FRAMES", "6");
    SetEnvironmentVariableA("CMDP_TC_FRAME_SIZE", "64");
    SetEnvironmentVariableA("CMDP_TC_FINISH", "1");
    ktCmdProcess* c = NewController();
    if (c == nullptr) return;
    framesOf = c;
    SetInPlace(c, inPlace);
    CHECK(c->Run());
    CHECK(host::WaitUntil([] { return CountStatus(STATUS_FINISHED) == 1; }, 10000));
    CHECK_EQ(Frames(), 6);
    CHECK_EQ(FrameSizeOf(c), 0);  // outside the callback
    for (int32_t k = 0; k < 6 && k < Frames(); ++k) {
      CHECK_EQ(frames[k].delivered, static_cast<int32_t>(kFrameSize));
      CHECK_EQ(frames[k].arg1, k);
      CHECK_EQ(frames[k].arg2, kFrameSize);
      CHECK_EQ(frames[k].progress, k);
      bool same = true;
      for (uint32_t j = 0; j < kFrameSize; ++j) {
        same = same && frames[k].bytes[j] == static_cast<uint8_t>((k * 131 + j) & 0xff);
      }
      if (!CHECK(same)) {
        Text t;
        t << "  frame " << k << " does not hold its pattern";
        host::Print(t);
      }
    }
    CHECK_EQ(CountStatus(STATUS_READY), 1);
    framesOf = nullptr;
    Release(c);
  }

  // A progress the child writes before any frame reaches GetProgress and the status callback.
  SetEnvironmentVariableA("CMDP_TC_FRAMES", "0");
  SetEnvironmentVariableA("CMDP_TC_FINISH", nullptr);
  SetEnvironmentVariableA("CMDP_TC_PROGRESS", "4242");
  ResetRecords();
  ktCmdProcess* c = NewController();
  if (c == nullptr) return;
  CHECK(c->Start());
  CHECK(host::WaitUntil([&] { return c->GetProgress() == 4242; }, 5000));
  CHECK(host::WaitUntil([] { return CountStatus(4242) >= 1; }, 5000));
  delete c;
  SetEnvironmentVariableA("CMDP_TC_PROGRESS", nullptr);
}

// Start and IsRunning: a worker and a child without a watchdog.
void StartAndIsRunning() {
  ktCmdProcess* c = NewController();
  if (c == nullptr) return;
  CHECK(!c->IsRunning());
  CHECK(c->Start());  // returns once the child has been up for a second
  CHECK_EQ(CountStatus(STATUS_READY), 1);
  CHECK(c->IsRunning());
  CHECK(!c->Start());  // one worker at a time
  CHECK_EQ(host::CountLines("start "), 1);
  // Without a watchdog every command but Open and Run fails.
  CHECK_EQ(c->SetValue(3), 0);
  const uint32_t pid = host::NumberAfter("start ", 0);
  delete c;
  CHECK(host::ProcessEnded(pid, 5000));
}

// Slot 0: `delete p` (flags 1) ends the controller and frees it; `p->~ktCmdProcess()` (flags 0)
// ends it and leaves the storage to its owner; Release ends a live one as well.
void Destroy() {
  for (int way = 0; way < 3; ++way) {
    ResetRecords();
    ktCmdProcess* c = NewController();
    if (c == nullptr) return;
    CHECK(c->Run());
    const int children = host::CountLines("start ");
    CHECK_EQ(children, way + 1);
    const uint32_t pid = host::NumberAfter("start ", children - 1);
    CHECK(host::InBusyBlock(c));
    if (way == 0) {
      delete Opaque(c);
      CHECK(!host::InBusyBlock(c));
    } else if (way == 1) {
      Opaque(c)->~ktCmdProcess();
      CHECK(host::InBusyBlock(c));  // the storage stays (and stays the host's to leak here)
    } else {
      Release(c);
      CHECK(!host::InBusyBlock(c));
    }
    Text t;
    t << "way " << way << ": child " << pid;
    if (!CHECK(host::ProcessEnded(pid, 5000))) host::Print(t);
  }
}

// Create and delete, over and over: the process's heaps and handles do not grow.
void Loops() {
  auto cycle = [](int i) {
    ktCmdProcess* c = NewController();
    if (c == nullptr) return;
    c->IsRunning();
    c->SetValue(i);
    c->Stop();
    if (i % 2 == 0) {
      delete c;
    } else {
      Release(c);
    }
  };
  for (int i = 0; i < 20; ++i) cycle(i);  // what stays loaded is loaded
  const host::Census before = host::TakeCensus();
  constexpr int kCycles = 300;
  for (int i = 0; i < kCycles; ++i) cycle(i);
  const host::Census after = host::TakeCensus();
  // A controller that left even 8 bytes behind would add 2400.
  Text t;
  t << "idle cycles: heap " << before.bytes << " -> " << after.bytes << " bytes in "
    << before.blocks << " -> " << after.blocks << " blocks, handles " << before.handles << " -> "
    << after.handles;
  host::Print(t);
  CHECK(after.bytes <= before.bytes + 512);
  CHECK(after.handles <= before.handles);

  // With a child each time.
  auto live = [] {
    ktCmdProcess* c = NewController();
    if (c == nullptr) return;
    CHECK(c->Run());
    CHECK_EQ(c->SetValue(1), 1);
    delete c;
  };
  live();
  const host::Census beforeLive = host::TakeCensus();
  constexpr int kLive = 6;
  for (int i = 0; i < kLive; ++i) live();
  CHECK(host::WaitUntil(
      [&] {
        host::Census now = host::TakeCensus();
        return now.bytes <= beforeLive.bytes + 256 && now.handles <= beforeLive.handles;
      },
      3000));
  const host::Census afterLive = host::TakeCensus();
  Text u;
  u << "cycles with a child: heap " << beforeLive.bytes << " -> " << afterLive.bytes
    << " bytes, handles " << beforeLive.handles << " -> " << afterLive.handles;
  host::Print(u);
  CHECK_EQ(host::CountLines("start "), kLive + 1);
}

#if CMDP_HOST_LINKED
// A host class derived from the library's: built, called, copied and destroyed with the base
// members the library exports, and destroyed by the library's Release through its own slot 0.
class MockController : public ktCmdProcess {
 public:
  explicit MockController(int* ended) : ended_(ended) {}
  MockController(const MockController& other) : ktCmdProcess(other), ended_(other.ended_) {}
  MockController& operator=(const MockController& other) {
    ktCmdProcess::operator=(other);
    calls_ = other.calls_;
    return *this;
  }
  ~MockController() override { ++*ended_; }

  bool Start() override { return Note(1) && true; }
  bool Probe() override { return Note(2) && false; }
  bool IsRunning() override { return Note(3) && true; }
  int32_t Open(const wchar_t* path, int32_t value1, int32_t, int32_t value2, int32_t) override {
    Note(4);
    return path != nullptr && path[0] == L'p' ? value1 + value2 : -1;
  }
  bool Run() override { return Note(5) && true; }
  bool Stop() override { return Note(6) && true; }
  bool Pause() override { return Note(7) && false; }
  int32_t SetFlag(bool flag) override { return Note(8) ? (flag ? 81 : 80) : 0; }
  int32_t SetValue(int32_t value) override { return Note(9) ? value * 2 : 0; }
  int32_t Seek(int32_t value, int32_t) override { return Note(10) ? value + 1 : 0; }
  int32_t GetProgress() override { return Note(11) ? 110 : 0; }
  int32_t GetState() override { return Note(12) ? STATE_PAUSED : 0; }
  void SetChildPath(const wchar_t*) override { Note(13); }
  void SetFrameCallback(FrameCallback) override { Note(14); }
  void SetStatusCallback(StatusCallback) override { Note(15); }

  uint32_t calls() const { return calls_; }

 private:
  bool Note(int slot) {
    calls_ |= 1u << slot;
    return true;
  }
  int* ended_;
  uint32_t calls_ = 0;
};

void Mock() {
  int ended = 0;
  MockController* mock = new MockController(&ended);
  ktCmdProcess* c = Opaque(static_cast<ktCmdProcess*>(mock));
  CHECK(c->Start());
  CHECK(!c->Probe());
  CHECK(c->IsRunning());
  CHECK_EQ(c->Open(L"path", 3, 0, 4, 0), 7);
  CHECK(c->Run());
  CHECK(c->Stop());
  CHECK(!c->Pause());
  CHECK_EQ(c->SetFlag(true), 81);
  CHECK_EQ(c->SetValue(21), 42);
  CHECK_EQ(c->Seek(9, 0), 10);
  CHECK_EQ(c->GetProgress(), 110);
  CHECK_EQ(c->GetState(), STATE_PAUSED);
  c->SetChildPath(L"x");
  c->SetFrameCallback(&OnFrame);
  c->SetStatusCallback(&OnStatus);
  CHECK_EQ(mock->calls(), 0xfffeu);  // slots 1 to 15, each once at least
  CHECK_EQ(c->GetFrameSize(), 0);     // a host's own object delivers no frame
  SetInPlace(c, true);                 // and is no controller to set: left be
  CHECK_EQ(mock->calls(), 0xfffeu);
  CHECK(!c->SetSandbox(nullptr));     // and is no controller to confine children
  CHECK_EQ(c->GetSandboxLayers(nullptr), 0);

  // Copies are mocks of their own; assignment takes the calls, not the base's table.
  MockController* copy = new MockController(*mock);
  CHECK_EQ(copy->calls(), 0);
  CHECK_EQ(Opaque(static_cast<ktCmdProcess*>(copy))->SetValue(2), 4);
  *copy = *mock;
  CHECK_EQ(copy->calls(), 0xfffeu);
  CHECK_EQ(Opaque(static_cast<ktCmdProcess*>(copy))->GetState(), STATE_PAUSED);

  // The library's Release deletes the host's object through the host's slot 0.
  const int deletesBefore = host::deletes;
  Release(c);
  CHECK_EQ(ended, 1);
  CHECK_EQ(host::deletes, deletesBefore + 1);
  CHECK(host::lastDeleted == mock);
  delete Opaque(static_cast<ktCmdProcess*>(copy));
  CHECK_EQ(ended, 2);
  CHECK(host::lastDeleted == copy);

  // On the stack: the base part is built and torn down with the exported members.
  {
    MockController local(&ended);
    CHECK_EQ(Opaque(static_cast<ktCmdProcess*>(&local))->SetFlag(false), 80);
  }
  CHECK_EQ(ended, 3);
}
#endif

struct NamedCase {
  const char* name;
  void (*run)();
};
const NamedCase kCases[] = {
    {"exports", Exports},
    {"slots", Slots},
    {"idle", Idle},
    {"commands", Commands},
    {"frames", FramesAndProgress},
    {"start", StartAndIsRunning},
    {"destroy", Destroy},
    {"loops", Loops},
#if CMDP_HOST_LINKED
    {"mock", Mock},
#endif
};

}  // namespace

bool RunCase(const char* name) {
  for (const NamedCase& k : kCases) {
    if (host::SameText(name, k.name)) {
      // A library without every name fails every case here, before anything is called.
      if (Bind()) k.run();
      return true;
    }
  }
  return false;
}
