// Keeps the calling thread's window messages flowing while it waits.
#if !defined(_WIN32)
#error "win32/message.cpp is for Windows builds"
#endif

#include "platform/message.h"

#include <windows.h>

namespace cmdp::platform {

void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    // A WM_QUIT is taken off the queue like any other message: the host asked for no filter.
    GetMessageW(&msg, nullptr, 0, 0);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace cmdp::platform
