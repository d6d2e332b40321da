// One named (or private) object of the POSIX backend: a small shared-memory file that names the
// object and carries its header, and a sealed memory file (memfd) that holds the object's state or
// bytes, with Windows lifetime.
//
// Lifetime. Every process that holds the object keeps the named file open with an OFD read lock
// on byte 0; the kernel drops the lock when the descriptor is closed or the process dies. Whoever
// finds nobody else holding a file (a non-blocking write lock succeeds) may treat it as its own:
//  - a creator initialises it afresh (so a file left by crashed holders never poisons a new object
//    of that name) and downgrades to a read lock;
//  - the last closer unlinks it;
//  - a plain open treats it as absent and unlinks it;
//  - a sweep unlinks such files left when a sole holder was killed (see MaybeSweep).
// Anyone who takes a lock re-checks st_nlink, so a file unlinked meanwhile is never used: the call
// starts over and meets the new file (or none). Files are 0600 and must belong to our uid and
// have exactly one link: a file that another name also reaches (a hard link a peer made from
// another channel's live object, say) is refused. The memory lives while any holder keeps its
// descriptor or a mapping of it.
//
// Memory. Every holder can write, truncate or replace the named file, and a load or store through
// a mapping past a file's end raises SIGBUS: so nothing of the named file is ever mapped. What is
// mapped is the memory file, which its creator sizes, fills in, and seals against shrinking and
// growing (F_SEAL_SHRINK, F_SEAL_GROW, then F_SEAL_SEAL, so that no seal comes off or on later):
// no holder can change its size again, and no access to it within that size can fault. Its pages
// are reserved (posix_fallocate) before anything is stored, and the named file's page too, so that
// a full file system fails the creation (ENOSPC) instead of faulting on a later store.
//
// Finding the memory. A memory file has no name in any directory; a holder's descriptor of it is
// the way in, as /proc/<holder pid>/fd/<n>. Each holder claims a slot of the named file (an OFD
// write lock on the slot's first byte, held as long as it holds the object) and writes its pid and
// descriptor number there; an opener tries the slots whose lock is held. What a slot says is never
// trusted: the opener takes the descriptor it names without opening it (O_PATH) and uses it only
// when the kernel says it is a regular file of our uid on the kernel's own mount of memory files,
// named after this object (memfd_create's name, which nobody can change later); only then is it
// opened, through our own /proc/self/fd, and kept if it is sealed as above and large enough. A
// slot that names anything else (a FIFO, a device, a file on a peer's FUSE mount, another
// object's memory, memory that can still shrink) is passed over. Opening another process's
// descriptors needs the access /proc gives to a process of the same user that is not marked
// undumpable.
//
// Trust. The header is read once, when the object is acquired, and the copy kept here (info()) is
// the only one used after that; what it says about sizes is checked against the memory file's.
// Events and mutexes keep their state in their memory's first page, mapped (state()); a section's
// bytes are its memory file's (see section.cpp).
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

inline constexpr uint64_t kObjectMagic = 0x33626f70646d63ULL;  // "cmdpob3"
// Where a kind's state (futex and lock words) starts in the first page of the object's memory.
inline constexpr size_t kStateOffset = 64;
// The end of the area a kind's state may use; the rest of the first page stays unused.
inline constexpr size_t kPathOffset = 256;

// The holder slots of the named file: kHolderSlots of them from kHolderOffset, each claimed by a
// write lock on its first byte.
struct HolderSlot {
  uint32_t pid;
  int32_t fd;
};
inline constexpr size_t kHolderOffset = 256;
inline constexpr size_t kHolderSlots = 64;

class ShmObject;

// What a kind does at the points of an object's life. Every hook runs under the registry lock.
struct ObjectOps {
  ObjectKind kind;
  // Fills in a fresh object: the state in its first page (already zeroed) for a kind that maps
  // it, info() for all; a section sizes its memory (memFd(), empty until then) or takes a backing
  // file. False fails the creation.
  bool (*init)(ShmObject* obj, void* ctx);
  // Runs once per process, when the object is first mapped here (after init, or once its memory
  // was found for an open).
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
  // Makes a private object of memory that another process made and handed us: `memFd` is the
  // object's from then on (closed on failure too), `info` the header it came with, which is
  // checked as an open checks a holder's memory. Null (errno EINVAL) unless the memory is sealed
  // as above, large enough for what `info` says (the page a kind keeps its state in; a section's
  // dataSize) and of the kind `ops` makes.
  static ShmObject* FromMemory(int memFd, const ObjectOps& ops, const ObjectHeader& info,
                               void* ctx);
  // Takes another reference (for a section view).
  void AddRef();
  // Drops a reference; the last one closes the file and, for the last holder anywhere, removes it.
  void Release();

  // The header as this process read (or wrote) it when it acquired the object: the only copy
  // trusted afterwards. A kind's init fills it in for a fresh object.
  const ObjectHeader& info() const { return info_; }
  ObjectHeader& info() { return info_; }
  // The state in the first page of the memory, mapped, for events and mutexes.
  template <typename T>
  T* state() const {
    return reinterpret_cast<T*>(static_cast<char*>(page_) + kStateOffset);
  }
  // The object's memory, sealed once the object is made (see above); -1 for none.
  int memFd() const { return memFd_; }
  bool named() const { return !shmName_.empty(); }

  // A section's backing file, which only its creating process holds; -1: the bytes are memFd()'s.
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

  // A descriptor of the memory of the object `name`, found as an open finds it, without holding
  // the object: for tests that play a peer writing into or cutting at what it shares. -1 with
  // errno set when there is none.
  static int OpenMemory(const char* name);

 private:
  // How one attempt at a named object ended: the object is ours, the name is to be tried again
  // (the file went or is being closed), or the call fails (errno set, the named file closed).
  enum class Attempt { kDone, kAgain, kFailed };

  ShmObject() = default;
  void Close();

  // The steps of Acquire, all under the registry lock (its pauses between attempts are not).
  static bool FindRegistered(const std::string& shmName, ObjectKind kind, ShmObject** found);
  Attempt OpenLocked(bool create, size_t initSize, void* ctx);
  static Attempt Failed(int fd, int err);
  Attempt Adopt(int fd, const ObjectHeader& header, bool create);
  Attempt TakeOver(int fd, bool exclusive, bool create, size_t initSize, void* ctx);
  bool Initialise(int fd, size_t initSize, void* ctx);
  bool MapState(int mem);
  void DropMemory();

  std::string shmName_;  // empty: private
  const ObjectOps* ops_ = nullptr;
  int fd_ = -1;     // the named file; -1 for a private object
  int memFd_ = -1;  // the memory
  ObjectHeader info_ = {};
  void* page_ = nullptr;  // the memory's first page, for a kind with its state there
  int refs_ = 0;  // guarded by the registry lock
};

}  // namespace cmdp::platform::posix
