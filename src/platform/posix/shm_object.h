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
//  - a sweep unlinks such files left when a sole holder was killed (see MaybeSweep).
// Anyone who takes a lock re-checks st_nlink, so a file unlinked meanwhile is never used: the call
// starts over and meets the new file (or none). Files are 0600 and must belong to our uid and
// have exactly one link: a file that another name also reaches (a hard link a peer made from
// another channel's live object, say) is refused.
//
// Space. A fresh file has all its pages reserved (posix_fallocate) before anything is stored in
// it, so a full file system fails the creation (ENOSPC) instead of faulting on a later store.
//
// Trust. Every holder can write the whole file, and shrink it. The header is therefore read
// once, when the object is acquired, and the copy kept here (info()) is the only one used after
// that. Events and mutexes keep their state in the first page, mapped (header(), state()); a
// section never maps it, and its bytes are reached only through its views (see section.cpp).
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
  uint32_t flags;     // the kind's own (an event's reset mode, where a section keeps its bytes)
  uint64_t dataSize;  // a section's size in bytes
  uint64_t reserved;
};

inline constexpr uint64_t kObjectMagic = 0x32626f70646d63ULL;  // "cmdpob2"
inline constexpr size_t kStateOffset = 64;    // the kind's state (futex and lock words)
// The end of the area a kind's state may use; the rest of the first page stays unused.
inline constexpr size_t kPathOffset = 256;

class ShmObject;

// What a kind does at the points of an object's life. Every hook runs under the registry lock.
struct ObjectOps {
  ObjectKind kind;
  // Fills in a fresh object: the state in its first page (already zeroed) for a kind that maps
  // it, info() for all; may grow the file. False fails the creation.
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

  // The header as this process read (or wrote) it when it acquired the object: the only copy
  // trusted afterwards. A kind's init fills it in for a fresh object.
  const ObjectHeader& info() const { return info_; }
  ObjectHeader& info() { return info_; }
  // The first page, mapped, for events and mutexes; null for sections.
  ObjectHeader* header() const { return header_; }
  template <typename T>
  T* state() const {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(header_) + kStateOffset);
  }
  int fd() const { return fd_; }
  bool named() const { return !shmName_.empty(); }

  // A section's descriptor for its data (backing file or -1: the object file itself).
  int dataFd = -1;
  // The kind's state private to this process, never in the shared page: set by attach, freed by
  // detach (a mutex's owning thread and recursion depth).
  void* local = nullptr;

  static size_t PageSize();
  // Unlinks our files that nobody holds, at most once a second whoever calls it. The first named
  // create of a process sweeps at once, so a later host removes what a killed one left (a host
  // killed after building a channel and before resuming its child leaves that channel's five
  // files, which no child ever opened).
  static void MaybeSweep();
  // The same, now: for when a holder is known to have just died (a child reaped), since a sole
  // holder that dies leaves its files behind.
  //
  // A sweep looks only at regular files of our uid, by their directory entry (fstatat, not
  // following links), and opens nothing else; it reads at most kSweepEntries entries a call and
  // the next call goes on from there, so that a directory crowded by anyone costs each call the
  // same. Returns the number of entries it read.
  static size_t SweepNow();
  static constexpr size_t kSweepEntries = 4096;

 private:
  ShmObject() = default;
  void Close();

  std::string shmName_;  // empty: private
  const ObjectOps* ops_ = nullptr;
  int fd_ = -1;
  ObjectHeader info_ = {};
  ObjectHeader* header_ = nullptr;
  int refs_ = 0;  // guarded by the registry lock
};

}  // namespace cmdp::platform::posix
