// The end of the standard locks under MinGW's winpthreads: destroy the pthread lock behind each,
// which frees what its first use allocated.
#if !defined(_WIN32)
#error "win32/lock.cpp is for Windows builds"
#endif

#include "platform/lock.h"

#include <pthread.h>

#include <type_traits>

namespace cmdp::platform {

static_assert(std::is_same_v<std::mutex::native_handle_type, pthread_mutex_t*> &&
                  std::is_same_v<std::recursive_mutex::native_handle_type, pthread_mutex_t*>,
              "the standard locks are expected over winpthreads (the posix thread model)");

void LockEnd(std::mutex& m) { pthread_mutex_destroy(m.native_handle()); }
void LockEnd(std::recursive_mutex& m) { pthread_mutex_destroy(m.native_handle()); }
void LockEnd(std::shared_mutex& m) {
  pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(m.native_handle()));
}

}  // namespace cmdp::platform
