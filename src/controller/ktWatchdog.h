// ktWatchdog: the thread that keeps a worker running (its loop is the controller's WatchdogMain),
// and the one answer to "is the watchdog alive".
#pragma once

#include "controller/ktChildSlot.h"
#include "controller/ktControllerChannel.h"
#include "controller/ktThreads.h"
#include "controller/ktWorker.h"
#include "platform/lock.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

namespace cmdp {

class ktWatchdog {
 public:
  // True while a watchdog thread runs. The handle of one that has ended is closed and forgotten
  // here, so that the next Start makes a new one.
  bool Alive() CMDP_EXCLUDES(lock_);
  // Unless a watchdog is alive: calls `prepare`, then starts a thread running `main(arg)`. False
  // when one is alive or no thread can be created. `prepare` runs under the lock, so that no
  // second caller prepares beside a running watchdog.
  template <typename Prepare>
  bool Start(Prepare prepare, platform::ThreadMain main, void* arg) CMDP_EXCLUDES(lock_) {
    platform::RecursiveMutexLock hold(lock_);
    if (AliveLocked()) return false;
    prepare();
    thread_ = LaunchThread(main, arg);
    return thread_ != nullptr;
  }
  // Waits for the watchdog's end, once its loop has been told to end (`closing`), and closes its
  // handle.
  void Join() CMDP_EXCLUDES(lock_);

 private:
  friend class ktCmdProcessImpl;  // names lock_ in the lock order

  bool AliveLocked() CMDP_REQUIRES(lock_);

  // Serialises the tests, closes and replacements of `thread_` (EnsureStarted, a command on any
  // host thread, the destructor). Taken after the worker's lock.
  platform::RecursiveMutex lock_ CMDP_ACQUIRED_AFTER(ktWorker::lock_)
      CMDP_ACQUIRED_BEFORE(ktControllerChannel::lock, ktChildSlot::lock_);
  platform::ThreadHandle thread_ CMDP_GUARDED_BY(lock_) = nullptr;
};

}  // namespace cmdp
