// Tick count, sleep and yield.
#pragma once

#include <cstdint>

namespace cmdp::platform {

// Milliseconds on a monotonic clock, wrapping at 2^32 (GetTickCount).
uint32_t TickCount();
void SleepMs(uint32_t ms);
// Gives up the rest of the time slice (Sleep(0)).
void YieldNow();

}  // namespace cmdp::platform
