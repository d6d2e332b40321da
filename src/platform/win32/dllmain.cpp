// The library's entry point. The library has no start-up logic of its own: on process attach it
// only turns off thread attach and detach notifications.
#if !defined(_WIN32)
#error "win32/dllmain.cpp is for Windows builds"
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
