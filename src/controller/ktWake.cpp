// The controller's wake-up: a count and a condition variable over it.
#include "controller/ktWake.h"

#include <chrono>
#include <mutex>

namespace cmdp {

void ktWake::Wait(uint32_t seen, uint32_t ms) {
  // A condition variable needs the standard holder, which the analysis does not see; the lock
  // guards no annotated field.
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return count_.load() != seen; });
}

void ktWake::Signal() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    count_.fetch_add(1);
  }
  changed_.notify_all();
}

}  // namespace cmdp
