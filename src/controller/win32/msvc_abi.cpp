// ktCmdProcess as a host built with Microsoft's compiler sees it.
//
// Such a host calls `?Create@ktCmdProcess@@SAPAV1@XZ` and the other names cmdProcess.def gives
// the functions below, and drives the object it gets through the Microsoft layout of the class:
// one vftable slot for the virtual destructor (a scalar deleting destructor taking a flags word),
// then the fifteen operations, every one __thiscall. GCC gives the same class two destructor
// slots, so the controller's own table cannot serve. Create here therefore hands out a face: an
// object whose vftable is laid out by hand and whose entries forward to a controller made by the
// shared factory. The face is all there is of the Microsoft ABI in the library; the controller
// behind it is the one MinGW hosts get.
//
// The other names are the members a Microsoft compiler generates and exports for the class
// itself, so that host classes derived from it (mocks) construct, copy and destroy their base.
// There is no RTTI: the word before each vftable, where the Microsoft ABI keeps the complete
// object locator, is null.
//
// The same source serves x86 and x64. On x64 there is one calling convention for members and
// functions alike (`this` in RCX, the caller removes the arguments), which GCC's MinGW target
// follows, so the face's functions are plain functions there; the table is laid out in the same
// order, one pointer-sized word a slot.
#if !defined(_WIN32) || !(defined(__i386__) || defined(__x86_64__))
#error "msvc_abi.cpp is for x86 and x64 Windows builds"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "cmdProcess.h"

#if defined(__i386__)
// `this` in ECX, the other arguments on the stack, removed by the callee.
#define CMDP_THISCALL __attribute__((thiscall))
#else
#define CMDP_THISCALL
#endif

namespace {

// The Microsoft scalar deleting destructor's flag: free the storage after destroying.
constexpr uint32_t kDeleteStorage = 1;

// The vftable of the class as the Microsoft ABI lays it out, preceded by the word for the RTTI
// complete object locator. Every slot receives the object as `self`.
struct Vftable {
  const void* locator;
  void* (CMDP_THISCALL* destroy)(void* self, uint32_t flags);  // slot 0
  bool (CMDP_THISCALL* start)(void* self);
  bool (CMDP_THISCALL* probe)(void* self);
  bool (CMDP_THISCALL* isRunning)(void* self);
  int32_t (CMDP_THISCALL* open)(void* self, const wchar_t* path, int32_t value1, int32_t unused1,
                                int32_t value2, int32_t unused2);
  bool (CMDP_THISCALL* run)(void* self);
  bool (CMDP_THISCALL* stop)(void* self);
  bool (CMDP_THISCALL* pause)(void* self);
  // The caller passes the bool in a stack word (x86) or a register (x64): only its low byte
  // counts.
  int32_t (CMDP_THISCALL* setFlag)(void* self, uint32_t flagWord);
  int32_t (CMDP_THISCALL* setValue)(void* self, int32_t value);
  int32_t (CMDP_THISCALL* seek)(void* self, int32_t value, int32_t unused);
  int32_t (CMDP_THISCALL* getProgress)(void* self);
  int32_t (CMDP_THISCALL* getState)(void* self);
  void (CMDP_THISCALL* setChildPath)(void* self, const wchar_t* path);
  void (CMDP_THISCALL* setFrameCallback)(void* self, FrameCallback callback);
  void (CMDP_THISCALL* setStatusCallback)(void* self, StatusCallback callback);  // slot 15
};
constexpr size_t kWord = sizeof(void*);
static_assert(offsetof(Vftable, destroy) == kWord && offsetof(Vftable, setFlag) == kWord + 8 * kWord &&
                  offsetof(Vftable, setStatusCallback) == kWord + 15 * kWord &&
                  sizeof(Vftable) == 17 * kWord,
              "one word per slot, slot 0 right after the locator word");

// What Create hands out: the vftable pointer first, as in every object of the class, then the
// controller that does the work (null once slot 0 has ended it).
struct Face {
  const void* vftable;
  ktCmdProcess* controller;
};

ktCmdProcess* Controller(void* self) { return static_cast<Face*>(self)->controller; }

// Slot 0: ends the controller as Release does; frees the face only when asked to (a host's
// `delete p` asks, `p->~ktCmdProcess()` does not).
void* CMDP_THISCALL FaceDestroy(void* self, uint32_t flags) {
  Face* face = static_cast<Face*>(self);
  face->controller->Release();
  face->controller = nullptr;
  if ((flags & kDeleteStorage) != 0) {
    delete face;
  }
  return self;
}
bool CMDP_THISCALL FaceStart(void* self) { return Controller(self)->Start(); }
bool CMDP_THISCALL FaceProbe(void* self) { return Controller(self)->Probe(); }
bool CMDP_THISCALL FaceIsRunning(void* self) { return Controller(self)->IsRunning(); }
int32_t CMDP_THISCALL FaceOpen(void* self, const wchar_t* path, int32_t value1, int32_t unused1,
                               int32_t value2, int32_t unused2) {
  return Controller(self)->Open(path, value1, unused1, value2, unused2);
}
bool CMDP_THISCALL FaceRun(void* self) { return Controller(self)->Run(); }
bool CMDP_THISCALL FaceStop(void* self) { return Controller(self)->Stop(); }
bool CMDP_THISCALL FacePause(void* self) { return Controller(self)->Pause(); }
int32_t CMDP_THISCALL FaceSetFlag(void* self, uint32_t flagWord) {
  return Controller(self)->SetFlag((flagWord & 0xffu) != 0);
}
int32_t CMDP_THISCALL FaceSetValue(void* self, int32_t value) {
  return Controller(self)->SetValue(value);
}
int32_t CMDP_THISCALL FaceSeek(void* self, int32_t value, int32_t unused) {
  return Controller(self)->Seek(value, unused);
}
int32_t CMDP_THISCALL FaceGetProgress(void* self) { return Controller(self)->GetProgress(); }
int32_t CMDP_THISCALL FaceGetState(void* self) { return Controller(self)->GetState(); }
void CMDP_THISCALL FaceSetChildPath(void* self, const wchar_t* path) {
  Controller(self)->SetChildPath(path);
}
void CMDP_THISCALL FaceSetFrameCallback(void* self, FrameCallback callback) {
  Controller(self)->SetFrameCallback(callback);
}
void CMDP_THISCALL FaceSetStatusCallback(void* self, StatusCallback callback) {
  Controller(self)->SetStatusCallback(callback);
}

constexpr Vftable kFaceVftable = {
    nullptr,          FaceDestroy,      FaceStart,           FaceProbe,
    FaceIsRunning,    FaceOpen,         FaceRun,             FaceStop,
    FacePause,        FaceSetFlag,      FaceSetValue,        FaceSeek,
    FaceGetProgress,  FaceGetState,     FaceSetChildPath,    FaceSetFrameCallback,
    FaceSetStatusCallback,
};

// The class's own table, which a derived host class's constructors and destructor store while
// the base part is being built or torn down. Slot 0 is the base's scalar deleting destructor: the
// base destructor does nothing, and the storage goes to the library's allocator, as it would in a
// DLL built by the Microsoft compiler (the class is abstract, so only a call made while a derived
// object is half built or half gone lands here). Slots 1 to 15 are pure.
void* CMDP_THISCALL BaseDestroy(void* self, uint32_t flags) {
  if ((flags & kDeleteStorage) != 0) {
    ::operator delete(self);
  }
  return self;
}

// A pure slot called: a host called a virtual function of an object under construction or
// destruction. What the Microsoft runtime's _purecall does, short of its message.
template <typename Result, typename... Args>
Result CMDP_THISCALL PureSlot(void*, Args...) {
  std::abort();
}

}  // namespace

// Referred to by name from cmdProcess.def, which exports them under the Microsoft names (the
// vftable through the label below, which skips the locator word).
extern "C" {

extern const Vftable cmdp_msvc_base_vftable;
const Vftable cmdp_msvc_base_vftable = {
    nullptr,
    BaseDestroy,
    PureSlot<bool>,
    PureSlot<bool>,
    PureSlot<bool>,
    PureSlot<int32_t, const wchar_t*, int32_t, int32_t, int32_t, int32_t>,
    PureSlot<bool>,
    PureSlot<bool>,
    PureSlot<bool>,
    PureSlot<int32_t, uint32_t>,
    PureSlot<int32_t, int32_t>,
    PureSlot<int32_t, int32_t, int32_t>,
    PureSlot<int32_t>,
    PureSlot<int32_t>,
    PureSlot<void, const wchar_t*>,
    PureSlot<void, FrameCallback>,
    PureSlot<void, StatusCallback>,
};

// static ktCmdProcess* __cdecl Create(): a face over a new controller, or null.
void* cmdp_msvc_Create() {
  Face* face = new (std::nothrow) Face{&kFaceVftable.destroy, nullptr};
  if (face == nullptr) return nullptr;
  face->controller = ktCmdProcess::Create();
  if (face->controller == nullptr) {
    delete face;
    return nullptr;
  }
  return face;
}

// void __thiscall Release(): `delete this` on whatever object it is called for (a face, or a host
// class derived from ktCmdProcess), which is slot 0 with the delete flag; a null one is left be.
void CMDP_THISCALL cmdp_msvc_Release(void* self) {
  if (self == nullptr) return;
  using Destroy = void*(CMDP_THISCALL*)(void* self, uint32_t flags);
  const Destroy* slots = *static_cast<const Destroy* const*>(self);
  slots[0](self, kDeleteStorage);
}

// int32_t __thiscall GetFrameSize(): a face answers for its controller; any other object (a
// host class derived from ktCmdProcess) is no controller delivering a frame, and gets 0.
int32_t CMDP_THISCALL cmdp_msvc_GetFrameSize(void* self) {
  if (self == nullptr) return 0;
  Face* face = static_cast<Face*>(self);
  if (face->vftable != &kFaceVftable.destroy || face->controller == nullptr) return 0;
  return face->controller->GetFrameSize();
}

// void __thiscall SetFrameInPlace(bool): a face passes it to its controller; any other object (a
// host class derived from ktCmdProcess) is no controller, and is left be. The bool comes in a
// stack word (x86) or a register (x64): only its low byte counts.
void CMDP_THISCALL cmdp_msvc_SetFrameInPlace(void* self, uint32_t inPlaceWord) {
  if (self == nullptr) return;
  Face* face = static_cast<Face*>(self);
  if (face->vftable != &kFaceVftable.destroy || face->controller == nullptr) return;
  face->controller->SetFrameInPlace((inPlaceWord & 0xff) != 0);
}

// bool __thiscall SetSandbox(const ktSandboxSettings*) and int32_t __thiscall
// GetSandboxLayers(int32_t*): as GetFrameSize, a face answers for its controller; any other
// object is no controller of this library (false; no layers, none refused). The settings'
// layout is the same for both compilers (32-bit words, then a pointer).
bool CMDP_THISCALL cmdp_msvc_SetSandbox(void* self, const ktSandboxSettings* settings) {
  if (self == nullptr) return false;
  Face* face = static_cast<Face*>(self);
  if (face->vftable != &kFaceVftable.destroy || face->controller == nullptr) return false;
  return face->controller->SetSandbox(settings);
}
int32_t CMDP_THISCALL cmdp_msvc_GetSandboxLayers(void* self, int32_t* refused) {
  if (refused != nullptr) *refused = 0;
  if (self == nullptr) return 0;
  Face* face = static_cast<Face*>(self);
  if (face->vftable != &kFaceVftable.destroy || face->controller == nullptr) return 0;
  return face->controller->GetSandboxLayers(refused);
}

// The constructors store the class's own vftable and, as Microsoft constructors do, return the
// object; the copy copies nothing else.
void* CMDP_THISCALL cmdp_msvc_Construct(void* self) {
  *static_cast<const void**>(self) = &cmdp_msvc_base_vftable.destroy;
  return self;
}
void* CMDP_THISCALL cmdp_msvc_CopyConstruct(void* self, const void*) {
  return cmdp_msvc_Construct(self);
}
// Copy assignment: copies nothing (the vftable pointer stays the assigned-to object's own).
void* CMDP_THISCALL cmdp_msvc_Assign(void* self, const void*) { return self; }
// The base destructor: back to the class's own table, and nothing else to do.
void CMDP_THISCALL cmdp_msvc_Destruct(void* self) {
  *static_cast<const void**>(self) = &cmdp_msvc_base_vftable.destroy;
}

}  // extern "C"

// The address of slot 0 of the class's table, the value the Microsoft ABI names
// `??_7ktCmdProcess@@6B@` (x86 symbols carry an underscore, x64 ones do not).
#if defined(__i386__)
__asm__(
    ".globl _cmdp_msvc_vftable\n"
    ".set _cmdp_msvc_vftable, _cmdp_msvc_base_vftable + 4\n");
#else
__asm__(
    ".globl cmdp_msvc_vftable\n"
    ".set cmdp_msvc_vftable, cmdp_msvc_base_vftable + 8\n");
#endif
