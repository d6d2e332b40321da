// The watchdog thread's handle: its liveness, its start and its join.
#include "controller/ktWatchdog.h"

namespace cmdp {

bool ktWatchdog::AliveLocked() {
  if (thread_ == nullptr) return false;
  // A look, not a wait: a live watchdog answers at once either way.
  if (!ThreadEnded(thread_)) return true;
  platform::ThreadClose(thread_);
  thread_ = nullptr;
  return false;
}

bool ktWatchdog::Alive() {
  platform::RecursiveMutexLock hold(lock_);
  return AliveLocked();
}

void ktWatchdog::Join() {
  platform::ThreadHandle watchdog = nullptr;
  {
    platform::RecursiveMutexLock hold(lock_);
    watchdog = thread_;
    thread_ = nullptr;
  }
  if (watchdog != nullptr) {
    platform::ThreadWait(watchdog, platform::kInfinite);
    platform::ThreadClose(watchdog);
  }
}

}  // namespace cmdp
