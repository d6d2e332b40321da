// The calling thread's window-message queue.
#pragma once

namespace cmdp::platform {

// Windows: while PeekMessageW (PM_NOREMOVE) reports a message, GetMessageW, TranslateMessage and
// DispatchMessageW it, ignoring GetMessageW's result. POSIX has no such queue: returns at once.
void PumpMessages();

}  // namespace cmdp::platform
