// Tick count, sleep and yield.
#if !defined(_WIN32)
#error "win32/clock.cpp is for Windows builds"
#endif

#include "platform/clock.h"

#include <windows.h>

namespace cmdp::platform {

uint32_t TickCount() { return GetTickCount(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

void YieldNow() { Sleep(0); }

}  // namespace cmdp::platform
