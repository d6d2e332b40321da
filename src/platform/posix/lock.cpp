// The end of the standard locks on POSIX: nothing to give back (a lock made from the static
// initialiser holds no resource outside itself, and the standard destructor does what is left).
#if defined(_WIN32)
#error "posix/lock.cpp is for POSIX builds"
#endif

#include "platform/lock.h"

namespace cmdp::platform {

void LockEnd(std::mutex&) {}
void LockEnd(std::recursive_mutex&) {}
void LockEnd(std::shared_mutex&) {}

}  // namespace cmdp::platform
