// In-process locks for the controller's own fields: the standard library's, each with an end that
// gives back everything the thread library holds for it, and each a capability that Clang's
// thread-safety analysis follows (thread_annotations.h).
//
// libstdc++ leaves a lock's clean-up to the thread library whenever that library has a static
// initialiser for it (the standard destructors are then empty). MinGW's winpthreads allocates the
// real lock behind such an initialiser on first use, and only an explicit destroy frees it: every
// lock a controller had taken stayed allocated after Release (and kept its event handle, once
// contended). These classes make that destroy; on POSIX there is nothing to give back.
//
// Take them with the scoped holders below (MutexLock, RecursiveMutexLock, WriterLock,
// ReaderLock): the analysis sees those. A standard holder (std::lock_guard<std::mutex> and the
// like, which bind to the base class) still works, unseen by the analysis; a condition variable
// needs one.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace cmdp::platform {

// Called once, by the lock's destructor, when nothing holds the lock.
void LockEnd(std::mutex& m);
void LockEnd(std::recursive_mutex& m);
void LockEnd(std::shared_mutex& m);

class CMDP_CAPABILITY("mutex") Mutex : public std::mutex {
 public:
  Mutex() = default;
  ~Mutex() { LockEnd(static_cast<std::mutex&>(*this)); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() CMDP_ACQUIRE() { std::mutex::lock(); }
  bool try_lock() CMDP_TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
  void unlock() CMDP_RELEASE() { std::mutex::unlock(); }
};

// The analysis does not count holds: a thread that takes one of these again while it holds it is
// reported, so code that relies on the recursion does not build with the analysis on.
class CMDP_CAPABILITY("mutex") RecursiveMutex : public std::recursive_mutex {
 public:
  RecursiveMutex() = default;
  ~RecursiveMutex() { LockEnd(static_cast<std::recursive_mutex&>(*this)); }
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  void lock() CMDP_ACQUIRE() { std::recursive_mutex::lock(); }
  bool try_lock() CMDP_TRY_ACQUIRE(true) { return std::recursive_mutex::try_lock(); }
  void unlock() CMDP_RELEASE() { std::recursive_mutex::unlock(); }
};

class CMDP_CAPABILITY("mutex") SharedMutex : public std::shared_mutex {
 public:
  SharedMutex() = default;
  ~SharedMutex() { LockEnd(static_cast<std::shared_mutex&>(*this)); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() CMDP_ACQUIRE() { std::shared_mutex::lock(); }
  bool try_lock() CMDP_TRY_ACQUIRE(true) { return std::shared_mutex::try_lock(); }
  void unlock() CMDP_RELEASE() { std::shared_mutex::unlock(); }
  void lock_shared() CMDP_ACQUIRE_SHARED() { std::shared_mutex::lock_shared(); }
  bool try_lock_shared() CMDP_TRY_ACQUIRE_SHARED(true) {
    return std::shared_mutex::try_lock_shared();
  }
  void unlock_shared() CMDP_RELEASE_SHARED() { std::shared_mutex::unlock_shared(); }
};

// Holds `Lock` exclusively from construction to destruction.
template <typename Lock>
class CMDP_SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Lock& lock) CMDP_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ExclusiveHold() CMDP_RELEASE() { lock_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Lock& lock_;
};

using MutexLock = ExclusiveHold<Mutex>;
using RecursiveMutexLock = ExclusiveHold<RecursiveMutex>;
using WriterLock = ExclusiveHold<SharedMutex>;

// Holds a SharedMutex shared from construction to destruction, and may let it go for a while in
// between (Unlock, then Lock again).
class CMDP_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& lock) CMDP_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.lock_shared();
  }
  ~ReaderLock() CMDP_RELEASE_GENERIC() {
    if (held_) lock_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  void Unlock() CMDP_RELEASE_GENERIC() {
    lock_.unlock_shared();
    held_ = false;
  }
  void Lock() CMDP_ACQUIRE_SHARED() {
    lock_.lock_shared();
    held_ = true;
  }

 private:
  SharedMutex& lock_;
  bool held_ = true;
};

}  // namespace cmdp::platform
