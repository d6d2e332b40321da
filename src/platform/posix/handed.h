// Backend-private: objects that travel over a link (link.h) as descriptors of their memory, and
// the other end of a link as the mutexes made for it or taken from it ask about it.
#pragma once

#if defined(_WIN32)
#error "posix/handed.h is for POSIX builds"
#endif

#include <atomic>
#include <cstdint>

#include "platform/event.h"
#include "platform/link.h"
#include "platform/mutex.h"
#include "platform/posix/shm_object.h"
#include "platform/process.h"
#include "platform/section.h"

namespace cmdp::platform::posix {

// This process's end of a link's socket, counted: the link holds a reference, and so does each
// mutex made for it or taken from it, which asks it whether the other side is still there.
class PeerEnd {
 public:
  // Owns `fd` from here on; null (and `fd` closed) when out of memory.
  static PeerEnd* Adopt(int fd);
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last reference closes the descriptor.
  void Unref();
  int fd() const { return fd_; }
  // True once the other end has closed (every descriptor of it, in every process).
  bool Gone() const;

 private:
  explicit PeerEnd(int fd) : fd_(fd) {}
  ~PeerEnd();
  const int fd_;
  std::atomic<int> refs_{1};
};

// The side of a link a mutex's lock word names as its owner: the one that made the mutex and
// handed it, or the one it was handed to. 0 is no side: a mutex of no link names processes.
enum class Side : uint32_t { kNone = 0, kMaker = 1, kTaker = 2 };

// The object behind a handle, for its memory and header (null for a null handle).
ShmObject* ObjectOf(EventHandle h);
ShmObject* ObjectOf(MutexHandle h);
ShmObject* ObjectOf(SectionHandle h);

// Handles for memory another process handed us (ShmObject::FromMemory: `memFd` is theirs from
// here on, closed on failure too). A mutex names its owners by side from the start, `peer`
// being the link it came over.
EventHandle EventFromMemory(int memFd, const ObjectHeader& info);
MutexHandle MutexFromMemory(int memFd, const ObjectHeader& info, PeerEnd* peer);
SectionHandle SectionFromMemory(int memFd, const ObjectHeader& info);

// Makes a mutex of ours (unnamed, not yet shared, not held) name its owners by side, as the maker
// of the link `peer`. False when it is held or named.
bool MutexMadeFor(MutexHandle h, PeerEnd* peer);

// Sends descriptor `fd` (which stays the caller's) over `link` as an object of `kind` with `tag`
// and `dataSize`, whatever it is: for tests that play a peer handing what it should not.
bool LinkHandDescriptor(LinkHandle link, int fd, ObjectKind kind, uint32_t tag,
                        uint64_t dataSize);

// A new descriptor (close-on-exec) of the host's end of a launch's gate, which is the socket of
// the child's link; -1 once the child has been resumed or closed.
int ProcessGateDup(ProcessHandle h);

}  // namespace cmdp::platform::posix
