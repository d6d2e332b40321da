// One named (or private) object of the POSIX backend: a shared-memory file whose first page holds
// a header and the object's state, with Windows lifetime.
//
// Lifetime. Every process that holds the object keeps the file open with an OFD read lock on
// byte 0; the kernel drops the lock when the descriptor is closed or the process dies. Whoever
// finds nobody else holding a file (a non-blocking write lock succeeds) may treat it as its own:
//  - a creator initialises it afresh (so a file left by crashed holders never poisons a new object
//    of that name) and downgrades to a read lock;
//  - the last closer unlinks it;
//  - a plain open treats it as absent and unlinks it;
//  - a sweep, at most once a second from object creation, unlinks such files left when a sole
//    holder was killed.
// Anyone who takes a lock re-checks st_nlink, so a file unlinked meanwhile is never used: the call
// starts over and meets the new file (or none). Files are 0600 and must belong to our uid.
//
// Within one process each name is mapped once and shared by all its handles (counted here), so
// the futex words of an object have one address per process, and what a kind keeps for this
// process alone (`local`) is kept once per object.
#pragma once

#if defined(_WIN32)
#error "posix/shm_object.h is for POSIX builds"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cmdp::platform::posix {

// A kind whose state changes layout takes a new number, so that a process built with the old
// layout finds another kind under the name and fails to open it (2 was a pthread mutex).
enum class ObjectKind : uint32_t { kEvent = 1, kSection = 3, kMutex = 4 };

// The start of the first page of every object file.
struct ObjectHeader {
  uint64_t magic;
  uint32_t kind;
  uint32_t flags;     // the kind's own (an event's reset mode)
  uint64_t dataSize;  // a section's size in bytes
  uint32_t pathLen;   // a file-backed section: length of the path at kPathOffset; 0 in memory
  uint32_t reserved;
};

inline constexpr uint64_t kObjectMagic = 0x31626f70646d63ULL;  // "cmdpob1"
inline constexpr size_t kStateOffset = 64;    // the kind's state (futex and lock words)
inline constexpr size_t kPathOffset = 256;    // a section's backing path, NUL terminated

class ShmObject;

// What a kind does at the points of an object's life. Every hook runs under the registry lock.
struct ObjectOps {
  ObjectKind kind;
  // Fills in a fresh header page (already zeroed); may grow the file. False fails the creation.
  bool (*init)(ShmObject* obj, void* ctx);
  // Runs once per process, when the object is first mapped here (after init or validation).
  bool (*attach)(ShmObject* obj, void* ctx);
  // Runs when this process's last reference goes, before the page is unmapped.
  void (*detach)(ShmObject* obj);
};

class ShmObject {
 public:
  // Creates or opens (`create`), or only opens, the object `name`; a null or empty name makes a
  // private object. `initSize` is the file size a fresh object gets (at least a page). Null on
  // failure with errno set (ENOENT: no such object; EEXIST: the name holds another kind).
  static ShmObject* Acquire(const char* name, const ObjectOps& ops, bool create, size_t initSize,
                            void* ctx);
  // Takes another reference (for a section view).
  void AddRef();
  // Drops a reference; the last one closes the file and, for the last holder anywhere, removes it.
  void Release();

  ObjectHeader* header() const { return header_; }
  template <typename T>
  T* state() const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(header_) + kStateOffset);
  }
  char* path() const { return reinterpret_cast<char*>(header_) + kPathOffset; }
  int fd() const { return fd_; }
  bool named() const { return !shmName_.empty(); }

  // A section's descriptor for its data (backing file or -1: the object file itself).
  int dataFd = -1;
  // The kind's state private to this process, never in the shared page: set by attach, freed by
  // detach (a mutex's owning thread and recursion depth).
  void* local = nullptr;

  static size_t PageSize();
  // Unlinks our files that nobody holds; at most once a second whoever calls it.
  static void MaybeSweep();
  // The same, now: for when a holder is known to have just died (a child reaped), since a sole
  // holder that dies leaves its files behind.
  static void SweepNow();

 private:
  ShmObject() = default;
  void Close();

  std::string shmName_;  // empty: private
  const ObjectOps* ops_ = nullptr;
  int fd_ = -1;
  ObjectHeader* header_ = nullptr;
  int refs_ = 0;  // guarded by the registry lock
};

}  // namespace cmdp::platform::posix
