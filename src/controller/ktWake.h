// ktWake: what the waits for a change of the supervision state use instead of polling.
//
// EnsureStarted and Start wait for a child to come up, a launch to fail or the worker to end; the
// watchdog and the destructor for `closing` and the worker's end. A waiter reads Count() before
// it looks, and Wait returns once Signal has been called since then, or after `ms`; whoever
// changes such state calls Signal after the change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "platform/lock.h"

namespace cmdp {

class ktWake {
 public:
  uint32_t Count() const { return count_.load(); }
  void Wait(uint32_t seen, uint32_t ms);
  void Signal();

 private:
  // Taken alone, and only here: it guards the wait, not the state waited for.
  platform::Mutex lock_;
  std::condition_variable changed_;
  std::atomic<uint32_t> count_{0};
};

}  // namespace cmdp
