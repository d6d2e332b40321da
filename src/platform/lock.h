// In-process locks for the controller's own fields: the standard library's, each with an end that
// gives back everything the thread library holds for it.
//
// libstdc++ leaves a lock's clean-up to the thread library whenever that library has a static
// initialiser for it (the standard destructors are then empty). MinGW's winpthreads allocates the
// real lock behind such an initialiser on first use, and only an explicit destroy frees it: every
// lock a controller had taken stayed allocated after Release (and kept its event handle, once
// contended). These classes make that destroy; on POSIX there is nothing to give back.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace cmdp::platform {

// Called once, by the lock's destructor, when nothing holds the lock.
void LockEnd(std::mutex& m);
void LockEnd(std::recursive_mutex& m);
void LockEnd(std::shared_mutex& m);

// A standard lock (and usable wherever one is: std::lock_guard<std::mutex> and the like bind to
// it) whose destructor calls LockEnd.
template <typename StdLock>
class EndedLock : public StdLock {
 public:
  EndedLock() = default;
  ~EndedLock() { LockEnd(static_cast<StdLock&>(*this)); }
  EndedLock(const EndedLock&) = delete;
  EndedLock& operator=(const EndedLock&) = delete;
};

using Mutex = EndedLock<std::mutex>;
using RecursiveMutex = EndedLock<std::recursive_mutex>;
using SharedMutex = EndedLock<std::shared_mutex>;

}  // namespace cmdp::platform
