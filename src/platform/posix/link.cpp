// Links: a SOCK_SEQPACKET socket pair; objects go over it as descriptors of their sealed memory,
// each message a small table of what the descriptors are.
#if defined(_WIN32)
#error "posix/link.cpp is for POSIX builds"
#endif

#include "platform/link.h"

#include "platform/common/backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/deadline.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/handed.h"
#include "platform/posix/retry.h"

namespace cmdp::platform {

using posix::ObjectHeader;
using posix::ObjectKind;
using posix::PeerEnd;

namespace {

constexpr uint64_t kLinkMagic = 0x316b6e6c70646d63ULL;  // "cmdplnk1"
// Objects in one message.
constexpr size_t kMaxEntries = 8;
// Objects that have arrived and that no take has asked for yet: beyond this many the oldest goes,
// so that a side that sends and sends costs the other a bounded number of descriptors.
constexpr size_t kMaxArrived = 16;
// Messages one look reads at most, whatever is waiting.
constexpr size_t kMaxMessagesPerLook = 16;

// One object of a message: what its descriptor is, as its maker's header says.
struct WireEntry {
  uint32_t kind;  // ObjectKind
  uint32_t tag;
  uint32_t flags;
  uint32_t reserved;
  uint64_t dataSize;
};

struct WireMessage {
  uint64_t magic;
  uint32_t count;
  uint32_t channel;  // the sender's LinkChannelId
  WireEntry entries[kMaxEntries];
};

constexpr size_t kWireHeader = offsetof(WireMessage, entries);

// How long a send refused for the descriptors its user has in flight is tried again, in ms.
constexpr uint32_t kTooManyRefsRetryMs = 200;

struct Parcel {
  WireEntry entry;
  int fd;  // owned
};

// A socket of ours fit to be a link's end: a Unix socket of sequenced packets.
bool IsLinkSocket(int fd, std::string* why) {
  struct stat st;
  int type = 0, domain = 0;
  socklen_t len = sizeof(type), dlen = sizeof(domain);
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0 || type != SOCK_SEQPACKET ||
      domain != AF_UNIX) {
    if (why != nullptr) {
      *why = "descriptor " + std::to_string(fd) + " is not the end of a link to a host";
    }
    return false;
  }
  return true;
}

}  // namespace

struct LinkObject {
  PeerEnd* peer = nullptr;
  std::atomic<ProcessId> id{0};
  // A child's end: its id is the one the first message gives.
  bool takesId = false;
  std::mutex lock;
  std::vector<Parcel> outgoing;
  std::deque<Parcel> arrived;

  ~LinkObject() {
    for (Parcel& p : outgoing) close(p.fd);
    for (Parcel& p : arrived) close(p.fd);
    if (peer != nullptr) peer->Unref();
  }

  // Queues the memory of `obj` (a new descriptor of it) to go with `tag`. Under `lock`.
  bool Queue(posix::ShmObject* obj, uint32_t tag) {
    if (obj == nullptr || obj->memFd() < 0) return false;
    const int fd = fcntl(obj->memFd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return false;
    WireEntry e{};
    e.kind = obj->info().kind;
    e.tag = tag;
    e.flags = obj->info().flags;
    e.dataSize = obj->info().dataSize;
    outgoing.push_back(Parcel{e, fd});
    return true;
  }

  // Reads one message, if one is there; false when none is (or the other end has closed).
  // A message that is not whole and well formed is dropped with its descriptors.
  bool ReadOne() {
    WireMessage msg{};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxEntries * sizeof(int))];
    iovec iov{&msg, sizeof(msg)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    const ssize_t n = posix::RetryAfterSignal(
        [&] { return recvmsg(peer->fd(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n <= 0) return false;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
        fds.push_back(posix::AboveStdio(fd));
      }
    }
    const bool whole = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                       static_cast<size_t>(n) >= kWireHeader && msg.magic == kLinkMagic &&
                       msg.count <= kMaxEntries &&
                       static_cast<size_t>(n) == kWireHeader + msg.count * sizeof(WireEntry) &&
                       fds.size() == msg.count &&
                       std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; });
    if (!whole) {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      return true;
    }
    if (takesId) {
      id.store(msg.channel);
      takesId = false;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (arrived.size() == kMaxArrived) {
        close(arrived.front().fd);
        arrived.pop_front();
      }
      arrived.push_back(Parcel{msg.entries[i], fds[i]});
    }
    return true;
  }

  // The descriptor of the object of `kind` and `tag` that has arrived (taken out), or -1, after
  // reading what is waiting and then, up to `limitMs`, what comes.
  int Take(ObjectKind kind, uint32_t tag, uint32_t limitMs, WireEntry* entry) {
    const posix::Deadline deadline = posix::Deadline::After(limitMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < kMaxMessagesPerLook && ReadOne(); ++i) {
        }
        for (auto it = arrived.begin(); it != arrived.end(); ++it) {
          if (it->entry.kind == static_cast<uint32_t>(kind) && it->entry.tag == tag) {
            const int fd = it->fd;
            *entry = it->entry;
            arrived.erase(it);
            return fd;
          }
        }
      }
      if (deadline.Passed() || peer->Gone()) return -1;
      const int64_t left = posix::MsLeft(deadline);
      pollfd p{peer->fd(), POLLIN, 0};
      posix::RetryAfterSignal(
          [&] { return poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))); });
    }
  }
};

namespace {

LinkHandle NewLink(int fd, ProcessId id, bool takesId = false) {
  PeerEnd* peer = PeerEnd::Adopt(fd);
  if (peer == nullptr) return nullptr;
  auto* link = new (std::nothrow) LinkObject;
  if (link == nullptr) {
    peer->Unref();
    return nullptr;
  }
  link->peer = peer;
  link->id.store(id);
  link->takesId = takesId;
  return link;
}

ObjectHeader HeaderOf(const WireEntry& e) {
  ObjectHeader h{};
  h.kind = e.kind;
  h.flags = e.flags;
  h.dataSize = e.dataSize;
  return h;
}

}  // namespace

namespace posix {

PeerEnd* PeerEnd::Adopt(int fd) {
  auto* p = new (std::nothrow) PeerEnd(fd);
  if (p == nullptr) close(fd);
  return p;
}

void PeerEnd::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

PeerEnd::~PeerEnd() { close(fd_); }

bool PeerEnd::Gone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  const int rc = RetryAfterSignal([&] { return poll(&p, 1, 0); });
  return rc > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

bool LinkHandDescriptor(LinkHandle link, int fd, ObjectKind kind, uint32_t tag,
                        uint64_t dataSize) {
  if (link == nullptr) return false;
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return false;
  WireEntry e{};
  e.kind = static_cast<uint32_t>(kind);
  e.tag = tag;
  e.dataSize = dataSize;
  {
    std::lock_guard<std::mutex> hold(link->lock);
    link->outgoing.push_back(Parcel{e, dup});
  }
  return LinkFlush(link);
}

}  // namespace posix

LinkHandle os::LinkForChild(const LaunchedProcess& launched) {
  const int fd = posix::ProcessGateDup(launched.process);
  if (fd < 0) return nullptr;
  return NewLink(fd, launched.id);
}

EventHandle os::LinkCreateEvent(LinkHandle link, const char* /*name*/, bool manualReset,
                                bool initialState, uint32_t tag) {
  EventHandle h = platform::EventCreate(nullptr, manualReset, initialState);
  std::lock_guard<std::mutex> hold(link->lock);
  if (h != nullptr && !link->Queue(posix::ObjectOf(h), tag)) {
    platform::EventClose(h);
    return nullptr;
  }
  return h;
}

MutexHandle os::LinkCreateMutex(LinkHandle link, const char* /*name*/, uint32_t tag) {
  MutexHandle h = platform::MutexCreate(nullptr, false);
  std::lock_guard<std::mutex> hold(link->lock);
  if (h != nullptr &&
      (!posix::MutexMadeFor(h, link->peer) || !link->Queue(posix::ObjectOf(h), tag))) {
    platform::MutexClose(h);
    return nullptr;
  }
  return h;
}

SectionHandle os::LinkCreateSection(LinkHandle link, const char* /*name*/, uint32_t size,
                                    uint32_t tag) {
  SectionHandle h = platform::SectionCreate(InvalidFile(), nullptr, size);
  std::lock_guard<std::mutex> hold(link->lock);
  if (h != nullptr && !link->Queue(posix::ObjectOf(h), tag)) {
    platform::SectionClose(h);
    return nullptr;
  }
  return h;
}

bool os::LinkFlush(LinkHandle link) {
  std::lock_guard<std::mutex> hold(link->lock);
  bool sent = true;
  size_t at = 0;
  while (at < link->outgoing.size()) {
    const size_t count = std::min(kMaxEntries, link->outgoing.size() - at);
    WireMessage msg{};
    msg.magic = kLinkMagic;
    msg.count = static_cast<uint32_t>(count);
    msg.channel = link->id.load();
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxEntries * sizeof(int))] = {};
    for (size_t i = 0; i < count; ++i) msg.entries[i] = link->outgoing[at + i].entry;
    iovec iov{&msg, kWireHeader + count * sizeof(WireEntry)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &link->outgoing[at + i].fd, sizeof(int));
    }
    // Never waits for the peer: a side whose end is full is not reading, and gets nothing more.
    // ETOOMANYREFS is the kernel's count of descriptors the whole user has in flight, over this
    // process's RLIMIT_NOFILE (a child held to few descriptors, beside other processes of its
    // user handing theirs): those drain as their receivers take them, so it is tried again for
    // a bounded while.
    ssize_t n = -1;
    for (uint32_t waited = 0;; ++waited) {
      n = posix::RetryAfterSignal(
          [&] { return sendmsg(link->peer->fd(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT); });
      if (n >= 0 || errno != ETOOMANYREFS || waited >= kTooManyRefsRetryMs) break;
      usleep(1000);
    }
    sent = sent && n == static_cast<ssize_t>(iov.iov_len);
    at += count;
  }
  for (Parcel& p : link->outgoing) close(p.fd);
  link->outgoing.clear();
  return sent;
}

bool os::LinkAwait(LinkHandle link, uint32_t limitMs) {
  const posix::Deadline deadline = posix::Deadline::After(limitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      for (size_t i = 0; i < kMaxMessagesPerLook && link->ReadOne(); ++i) {
      }
      if (!link->arrived.empty()) return true;
    }
    if (deadline.Passed() || link->peer->Gone()) return false;
    pollfd p{link->peer->fd(), POLLIN, 0};
    const int64_t left = posix::MsLeft(deadline);
    posix::RetryAfterSignal(
        [&] { return poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))); });
  }
}

EventHandle os::LinkTakeEvent(LinkHandle link, const char* /*name*/, uint32_t tag,
                              uint32_t limitMs) {
  WireEntry e{};
  const int fd = link->Take(ObjectKind::kEvent, tag, limitMs, &e);
  return fd < 0 ? nullptr : posix::EventFromMemory(fd, HeaderOf(e));
}

MutexHandle os::LinkTakeMutex(LinkHandle link, const char* /*name*/, uint32_t tag,
                              uint32_t limitMs) {
  WireEntry e{};
  const int fd = link->Take(ObjectKind::kMutex, tag, limitMs, &e);
  return fd < 0 ? nullptr : posix::MutexFromMemory(fd, HeaderOf(e), link->peer);
}

SectionHandle os::LinkTakeSection(LinkHandle link, const char* /*name*/, uint32_t tag,
                                  uint32_t limitMs) {
  WireEntry e{};
  const int fd = link->Take(ObjectKind::kSection, tag, limitMs, &e);
  return fd < 0 ? nullptr : posix::SectionFromMemory(fd, HeaderOf(e));
}

// Nothing made for a link has a name, so no name can be taken.
bool os::LinkNameTaken(LinkHandle /*link*/) { return false; }

bool os::LinkNameFree(LinkHandle /*link*/, const char* /*name*/) { return true; }

bool os::LinkPeerAlive(LinkHandle link, ProcessId /*peer*/) {
  return !link->peer->Gone();
}

LinkHandle LinkFromLaunch(std::string* why) {
  // One process, one launch: the descriptor is taken once.
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    if (why != nullptr) *why = "the link this process was launched with is taken already";
    return nullptr;
  }
  const int fd = kLaunchLinkDescriptor;
  if (fcntl(fd, F_GETFD) < 0) {
    if (why != nullptr) {
      *why = "no link to a host on descriptor " + std::to_string(fd) +
             ": is this process started by a controller?";
    }
    return nullptr;
  }
  if (!IsLinkSocket(fd, why)) return nullptr;
  // Ours alone from here on: what this process launches does not inherit it.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return nullptr;
  return NewLink(fd, CurrentProcessId(), true);
}

LinkHandle LinkFromEndpoint(uint32_t endpoint, std::string* why) {
  if (endpoint > static_cast<uint32_t>(INT_MAX)) {
    if (why != nullptr) *why = "no descriptor " + std::to_string(endpoint);
    return nullptr;
  }
  const int given = static_cast<int>(endpoint);
  if (fcntl(given, F_GETFD) < 0) {
    if (why != nullptr) *why = "no descriptor " + std::to_string(given);
    return nullptr;
  }
  if (!IsLinkSocket(given, why)) return nullptr;
  const int fd = fcntl(given, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    if (why != nullptr) *why = std::string("cannot take the link: ") + std::strerror(errno);
    return nullptr;
  }
  return NewLink(fd, CurrentProcessId(), true);
}

bool os::LinkCreatePair(ProcessId id, LinkHandle* host, LinkHandle* child, uint32_t* endpoint) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pair[0] = posix::AboveStdio(pair[0]);
  pair[1] = posix::AboveStdio(pair[1]);
  if (pair[0] < 0 || pair[1] < 0) {
    if (pair[0] >= 0) close(pair[0]);
    if (pair[1] >= 0) close(pair[1]);
    return false;
  }
  const int childFd = pair[1];
  *host = NewLink(pair[0], id);
  *child = NewLink(pair[1], id);
  if (*host == nullptr || *child == nullptr) {
    platform::LinkClose(*host);
    platform::LinkClose(*child);
    *host = *child = nullptr;
    return false;
  }
  if (endpoint != nullptr) *endpoint = static_cast<uint32_t>(childFd);
  return true;
}

ProcessId os::LinkChannelId(LinkHandle link) { return link->id.load(); }

void os::LinkClose(LinkHandle link) { delete link; }

}  // namespace cmdp::platform
