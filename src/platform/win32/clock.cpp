// Tick count, sleep and yield.
#if !defined(_WIN32)
#error "win32/clock.cpp is for Windows builds"
#endif

#include "platform/clock.h"

#include <windows.h>

#include <chrono>

namespace cmdp::platform {

// Ticks, sleep and yield come straight from the system; the yield also times itself and reports
// whether it took longer than kYieldLateUs microseconds.
uint32_t TickCount() { return GetTickCount(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

bool YieldNow() {
  const auto start = std::chrono::steady_clock::now();
  Sleep(0);
  return std::chrono::steady_clock::now() - start > std::chrono::microseconds(kYieldLateUs);
}

}  // namespace cmdp::platform
