// The public header in a Microsoft-ABI host whose default calling convention is __stdcall
// (clang-cl /Gz): Create keeps its __cdecl name, and the callback types are __cdecl, so a host's
// callbacks must say so. check_msvc_header.cmake compiles this and reads the imports it makes.
#include "cmdProcess.h"

static_assert(__is_same(StatusCallback, void(__cdecl*)(int32_t)), "callbacks are __cdecl");
#if !defined(_M_X64)  // x64 has one calling convention: there the two are the same
static_assert(!__is_convertible_to(void(__stdcall*)(int32_t), StatusCallback),
              "a __stdcall function is no status callback");
#endif
static_assert(sizeof(ktCmdProcess) == sizeof(void*), "the class holds its vftable pointer only");

static void __cdecl OnFrame(const void*, int32_t, int32_t, int32_t) {}
static void __cdecl OnStatus(int32_t) {}

void UseTheLibrary() {
  ktCmdProcess* c = ktCmdProcess::Create();
  c->SetFrameCallback(&OnFrame);
  c->SetStatusCallback(&OnStatus);
  c->Release();
}
