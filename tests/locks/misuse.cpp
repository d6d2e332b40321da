// Lock misuse that Clang's thread-safety analysis must reject, one case a build (-DCASE=n), and
// the same locks used rightly (CASE 0), which it must accept. check_locks.cmake compiles each
// and looks for the diagnostic it expects.
#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace {

using cmdp::platform::Mutex;
using cmdp::platform::MutexLock;
using cmdp::platform::ReaderLock;
using cmdp::platform::RecursiveMutex;
using cmdp::platform::RecursiveMutexLock;
using cmdp::platform::SharedMutex;
using cmdp::platform::WriterLock;

struct Parts {
  RecursiveMutex first;
  SharedMutex second CMDP_ACQUIRED_AFTER(first);
  Mutex third CMDP_ACQUIRED_AFTER(first, second);
  int byFirst CMDP_GUARDED_BY(first) = 0;
  int bySecond CMDP_GUARDED_BY(second) = 0;
  int byThird CMDP_GUARDED_BY(third) = 0;

  int ThirdLocked() CMDP_REQUIRES(third) { return byThird; }
};

[[maybe_unused]] int Use(Parts& p) {
  int sum = 0;
#if CASE == 0
  {
    RecursiveMutexLock a(p.first);
    WriterLock b(p.second);
    MutexLock c(p.third);
    p.byFirst = 1;
    p.bySecond = 2;
    sum += p.ThirdLocked();
  }
  {
    ReaderLock b(p.second);
    sum += p.bySecond;
    b.Unlock();
    b.Lock();
    sum += p.bySecond;
  }
#elif CASE == 1  // a guarded field without its lock
  sum += p.byThird;
#elif CASE == 2  // two locks against their order
  MutexLock c(p.third);
  RecursiveMutexLock a(p.first);
  sum += p.byFirst;
#elif CASE == 3  // a write under a shared hold
  ReaderLock b(p.second);
  p.bySecond = 1;
#elif CASE == 4  // a read after the shared hold was let go
  ReaderLock b(p.second);
  b.Unlock();
  sum += p.bySecond;
#elif CASE == 5  // a function that needs a lock, called without it
  sum += p.ThirdLocked();
#elif CASE == 6  // a lock taken twice
  MutexLock c(p.third);
  MutexLock again(p.third);
#endif
  return sum;
}

}  // namespace
