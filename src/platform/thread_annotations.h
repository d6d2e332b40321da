// Annotations for Clang's thread-safety analysis (-Wthread-safety): which lock guards a field,
// which locks a function needs or takes, and the order locks are taken in. A build with the
// analysis on (CMDP_THREAD_SAFETY) fails where the code disagrees with them. Other compilers (GCC,
// MinGW) see nothing.
//
// The names follow the analysis' own attributes:
// - CMDP_CAPABILITY(name) on a lock class; CMDP_SCOPED_CAPABILITY on a class that holds a lock
//   for its lifetime.
// - CMDP_GUARDED_BY(lock) on a field read and written only with `lock` held.
// - CMDP_ACQUIRED_AFTER(locks...) / CMDP_ACQUIRED_BEFORE(locks...) on a lock: the order it is
//   taken in when nested with those. The order is checked by declaration, across objects.
// - CMDP_REQUIRES(locks...) / CMDP_REQUIRES_SHARED(locks...) on a function called with the locks
//   held; CMDP_EXCLUDES(locks...) on one called without them (it takes them itself).
// - CMDP_ACQUIRE / CMDP_RELEASE (and their _SHARED forms) on the functions that take and let go.
#pragma once

#if defined(__clang__)
#define CMDP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CMDP_THREAD_ANNOTATION(x)
#endif

#define CMDP_CAPABILITY(name) CMDP_THREAD_ANNOTATION(capability(name))
#define CMDP_SCOPED_CAPABILITY CMDP_THREAD_ANNOTATION(scoped_lockable)
#define CMDP_GUARDED_BY(lock) CMDP_THREAD_ANNOTATION(guarded_by(lock))
#define CMDP_PT_GUARDED_BY(lock) CMDP_THREAD_ANNOTATION(pt_guarded_by(lock))
#define CMDP_ACQUIRED_AFTER(...) CMDP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define CMDP_ACQUIRED_BEFORE(...) CMDP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define CMDP_REQUIRES(...) CMDP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CMDP_REQUIRES_SHARED(...) CMDP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define CMDP_EXCLUDES(...) CMDP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CMDP_ACQUIRE(...) CMDP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CMDP_ACQUIRE_SHARED(...) CMDP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CMDP_TRY_ACQUIRE(...) CMDP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define CMDP_TRY_ACQUIRE_SHARED(...) \
  CMDP_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define CMDP_RELEASE(...) CMDP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CMDP_RELEASE_SHARED(...) CMDP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CMDP_RELEASE_GENERIC(...) CMDP_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define CMDP_NO_THREAD_SAFETY_ANALYSIS CMDP_THREAD_ANNOTATION(no_thread_safety_analysis)
