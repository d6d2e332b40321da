// POSIX has no window-message queue: nothing to pump.
#if defined(_WIN32)
#error "posix/message.cpp is for POSIX builds"
#endif

#include "platform/message.h"

namespace cmdp::platform {

void PumpMessages() {}

}  // namespace cmdp::platform
