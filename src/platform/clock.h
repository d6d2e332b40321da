// Tick count, sleep and yield.
#pragma once

#include <cstdint>

namespace cmdp::platform {

// Milliseconds on a monotonic clock, wrapping at 2^32 (GetTickCount).
uint32_t TickCount();
// Sleeps `ms` milliseconds. 0 lets a ready thread go first (Windows' Sleep(0)); on POSIX only
// while such yields come back quickly, since a yield there costs more (see posix/clock.cpp).
void SleepMs(uint32_t ms);
// Gives up the rest of the time slice (Sleep(0), sched_yield): for a loop that polls for another
// thread's work, where handing the processor on is the point. True when the yield came back late
// (after kYieldLateUs): the processor had another ready thread and ran it meanwhile.
inline constexpr uint32_t kYieldLateUs = 20;
bool YieldNow();

}  // namespace cmdp::platform
