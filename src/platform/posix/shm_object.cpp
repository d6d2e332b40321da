// Shared-memory objects: naming, locking protocol, the sealed memory and how holders find it,
// initialisation, removal and the sweep.
#if defined(_WIN32)
#error "posix/shm_object.cpp is for POSIX builds"
#endif

#include "platform/posix/shm_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/deadline.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/names.h"
#include "platform/posix/retry.h"

namespace cmdp::platform::posix {

namespace {

constexpr int kAttempts = 200;

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}

// Leaked on purpose: handles may be closed from atexit handlers and other threads' last moments.
std::map<std::string, ShmObject*>& Registry() {
  static auto* registry = new std::map<std::string, ShmObject*>;
  return *registry;
}

// A lock of `type` on byte `at` (byte 0: the holders' lock; a slot's first byte: its claim).
struct flock ByteLock(short type, off_t at) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

// An OFD lock on byte `at`.
bool Lock(int fd, short type, bool wait, off_t at = 0) {
  struct flock fl = ByteLock(type, at);
  return RetryAfterSignal([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0;
}

// Whether another open file description holds a lock on byte `at`.
bool LockedByOther(int fd, off_t at) {
  struct flock fl = ByteLock(F_WRLCK, at);
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool Ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// Events and mutexes keep their state in the first page of their memory; a section's memory is
// its bytes.
bool StateInPage(ObjectKind kind) { return kind != ObjectKind::kSection; }

std::mutex& SweepLock() {
  static std::mutex m;
  return m;
}

void SleepBriefly() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

// Removes `shmName` when `fd`, on which we hold a write lock, is still the file of that name.
void UnlinkIfLinked(int fd, const std::string& shmName) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink > 0) shm_unlink(shmName.c_str());
}

// --- The memory ---------------------------------------------------------------------------------

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// memfd_create takes names of at most this many bytes.
constexpr size_t kMemoryNameMax = 249;

// The name a memory file of the object `shmName` is created with (and /proc shows as
// "/memfd:<name> (deleted)"): the shm name without its '/', cut to what memfd_create takes.
std::string MemoryName(const std::string& shmName) {
  const std::string name = shmName.empty() ? std::string("cmdp") : shmName.substr(1);
  return name.substr(0, kMemoryNameMax);
}

// A fresh memory file for `shmName`, still empty and unsealed; -1 with errno set.
int NewMemory(const std::string& shmName) {
  const std::string name = MemoryName(shmName);
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#if defined(MFD_NOEXEC_SEAL)
  // Where the system asks for it (vm.memfd_noexec), and harmless elsewhere; an older kernel that
  // does not know the flag refuses it, and is asked again without.
  int fd = memfd_create(name.c_str(), flags | MFD_NOEXEC_SEAL);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name.c_str(), flags);
#else
  int fd = memfd_create(name.c_str(), flags);
#endif
  return AboveStdio(fd);
}

bool Seal(int memFd) { return fcntl(memFd, F_ADD_SEALS, kSeals) == 0; }

// Whether `memFd` is a memory file that can neither shrink nor grow, of at least `minSize` bytes.
bool SealedAndLarge(int memFd, uint64_t minSize) {
  const int seals = fcntl(memFd, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals) return false;
  struct stat st;
  return fstat(memFd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= minSize;
}

// Whether `st` (from statx) is a file of the kernel's own mount that every memory file is on:
// compared with one we make for the purpose, once. Nothing else is on that mount but other
// processes' shared memory.
bool OnMemoryMount(const struct statx& st) {
  static const dev_t memoryDev = [] {
    struct stat own;
    const int fd = memfd_create("cmdp", MFD_CLOEXEC);
    const bool known = fd >= 0 && fstat(fd, &own) == 0;
    if (fd >= 0) close(fd);
    return known ? own.st_dev : dev_t{0};
  }();
  return memoryDev != 0 && makedev(st.stx_dev_major, st.stx_dev_minor) == memoryDev;
}

// Descriptor `n` of process `pid`, when it is the memory of the object `shmName` (see the header);
// -1 otherwise. Nothing is opened, and no file system is asked anything (a FUSE daemon of the
// peer's could keep such a call waiting), before the kernel has said from what it holds itself
// that the descriptor is a memory file of ours named for the object.
int TakeHolderMemory(uint32_t pid, int32_t n, const std::string& shmName, uint64_t minSize) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX) || n < 0) return -1;
  const std::string theirs = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n);
  const int path = AboveStdio(open(theirs.c_str(), O_PATH | O_CLOEXEC));
  if (path < 0) return -1;
  int fd = -1;
  const std::string ours = "/proc/self/fd/" + std::to_string(path);
  char target[kMemoryNameMax + 32];
  const ssize_t len = readlink(ours.c_str(), target, sizeof(target));
  const std::string expected = "/memfd:" + MemoryName(shmName) + " (deleted)";
  struct statx st = {};
  if (len > 0 && expected.compare(0, std::string::npos, target, static_cast<size_t>(len)) == 0 &&
      statx(path, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_UID, &st) == 0 &&
      S_ISREG(st.stx_mode) && st.stx_uid == geteuid() && OnMemoryMount(st)) {
    fd = AboveStdio(open(ours.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  }
  close(path);
  if (fd >= 0 && !SealedAndLarge(fd, minSize)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The memory of the object whose named file is `fd`, from the first claimed slot that leads to
// it; -1 (errno ENOENT) when none does.
int FindMemory(int fd, const std::string& shmName, uint64_t minSize) {
  for (size_t i = 0; i < kHolderSlots; ++i) {
    const off_t at = static_cast<off_t>(kHolderOffset + i * sizeof(HolderSlot));
    if (!LockedByOther(fd, at)) continue;
    HolderSlot slot = {};
    if (!ReadAt(fd, &slot, sizeof(slot), at)) continue;
    const int mem = TakeHolderMemory(slot.pid, slot.fd, shmName, minSize);
    if (mem >= 0) return mem;
  }
  errno = ENOENT;
  return -1;
}

// Claims a free slot of the named file `fd` and says there where our descriptor of the memory is.
// Without a free slot the object still serves us; only later opens cannot find it through us.
void ClaimSlot(int fd, int memFd) {
  for (size_t i = 0; i < kHolderSlots; ++i) {
    const off_t at = static_cast<off_t>(kHolderOffset + i * sizeof(HolderSlot));
    if (!Lock(fd, F_WRLCK, false, at)) continue;
    const HolderSlot slot = {static_cast<uint32_t>(getpid()), memFd};
    if (WriteAt(fd, &slot, sizeof(slot), at)) return;
    Lock(fd, F_UNLCK, false, at);
  }
}

}  // namespace

size_t ShmObject::PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void ShmObject::MaybeSweep() {
  static std::atomic<int64_t> lastSweepMs{INT64_MIN / 2};
  timespec now = MonotonicNow();
  int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  int64_t last = lastSweepMs.load(std::memory_order_relaxed);
  if (nowMs - last < 1000) return;
  if (!lastSweepMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) return;
  SweepNow();
}

size_t ShmObject::SweepNow() {
  const int saved = errno;
  std::lock_guard<std::mutex> guard(SweepLock());
  // Where the last call stopped (a telldir position); 0: at the start.
  static long resumeAt = 0;
  const int dirFd = AboveStdio(RetryAfterSignal(
      [] { return open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
  if (dir == nullptr) {
    if (dirFd >= 0) close(dirFd);
    errno = saved;
    return 0;
  }
  if (resumeAt != 0) seekdir(dir, resumeAt);
  bool wrapped = resumeAt == 0;
  const size_t prefixLen = std::strlen(kShmPrefix);
  size_t read = 0;
  while (read < kSweepEntries) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (wrapped) {
        resumeAt = 0;
        break;
      }
      // Started part-way: the entries before that come next, up to the end once more.
      rewinddir(dir);
      wrapped = true;
      continue;
    }
    ++read;
    resumeAt = telldir(dir);
    if (std::strncmp(entry->d_name, kShmPrefix, prefixLen) != 0) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // Anyone may put files here: what is not a regular file of ours is never opened.
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !Ours(st)) continue;
    const int fd = AboveStdio(RetryAfterSignal([&] {
      return openat(dirFd, entry->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }));
    if (fd < 0) continue;
    // Only an unheld file of ours goes, and only the one we looked at: a holder's read lock makes
    // the write lock fail, and a creator that opened the file but has no lock yet re-checks
    // st_nlink once it has one.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && Ours(opened) && opened.st_ino == st.st_ino &&
        opened.st_dev == st.st_dev && Lock(fd, F_WRLCK, false)) {
      UnlinkIfLinked(fd, std::string("/") + entry->d_name);
    }
    close(fd);
  }
  closedir(dir);
  errno = saved;
  return read;
}

ShmObject* ShmObject::Acquire(const char* name, const ObjectOps& ops, bool create,
                              size_t initSize, void* ctx) {
  const size_t page = PageSize();
  if (initSize < page) initSize = page;
  const bool isPrivate = name == nullptr || *name == '\0';
  std::string shmName;
  if (!isPrivate && !MapObjectName(name, &shmName)) return nullptr;
  if (!isPrivate && create) MaybeSweep();

  // A named file another process holds a write lock on (a creator initialising it, for
  // microseconds; or a peer that keeps it locked) is looked at again after a pause, a bounded
  // number of times, and the registry lock is not held during the pause: nothing a peer holds
  // makes us wait in the kernel, or keeps this process's other objects waiting.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) SleepBriefly();
    std::lock_guard<std::mutex> guard(RegistryLock());
    ShmObject* known = nullptr;
    if (!isPrivate && FindRegistered(shmName, ops.kind, &known)) return known;

    auto* obj = new (std::nothrow) ShmObject;
    if (obj == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    obj->shmName_ = shmName;
    obj->ops_ = &ops;
    const Attempt outcome = isPrivate ? (obj->Initialise(-1, initSize, ctx) ? Attempt::kDone
                                                                             : Attempt::kFailed)
                                      : obj->OpenLocked(create, initSize, ctx);
    if (outcome != Attempt::kDone) {
      const int err = errno;
      delete obj;
      errno = err;
      if (outcome == Attempt::kFailed) return nullptr;
      continue;
    }

    if (ops.attach != nullptr && !ops.attach(obj, ctx)) {
      int err = errno != 0 ? errno : EINVAL;
      obj->Close();
      delete obj;
      errno = err;
      return nullptr;
    }
    obj->refs_ = 1;
    if (!isPrivate) Registry()[shmName] = obj;
    return obj;
  }
  errno = EAGAIN;
  return nullptr;
}

ShmObject* ShmObject::FromMemory(int memFd, const ObjectOps& ops, const ObjectHeader& info,
                                 void* ctx) {
  if (memFd < 0) {
    errno = EBADF;
    return nullptr;
  }
  const bool state = StateInPage(ops.kind);
  const uint64_t minSize = state ? PageSize() : info.dataSize;
  if (info.kind != static_cast<uint32_t>(ops.kind) || (!state && info.dataSize == 0) ||
      !SealedAndLarge(memFd, minSize)) {
    close(memFd);
    errno = EINVAL;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto* obj = new (std::nothrow) ShmObject;
  if (obj == nullptr) {
    close(memFd);
    errno = ENOMEM;
    return nullptr;
  }
  obj->ops_ = &ops;
  obj->memFd_ = memFd;
  obj->info_ = info;
  obj->info_.magic = kObjectMagic;
  if (!obj->MapState(memFd) || (ops.attach != nullptr && !ops.attach(obj, ctx))) {
    const int err = errno != 0 ? errno : EINVAL;
    obj->Close();
    delete obj;
    errno = err;
    return nullptr;
  }
  obj->refs_ = 1;
  return obj;
}

// Whether this process holds the object `shmName` already; if so, `*found` is it with another
// reference, or null (errno EEXIST) when it is of another kind.
bool ShmObject::FindRegistered(const std::string& shmName, ObjectKind kind, ShmObject** found) {
  auto it = Registry().find(shmName);
  if (it == Registry().end()) return false;
  if (it->second->info_.kind != static_cast<uint32_t>(kind)) {
    errno = EEXIST;
    *found = nullptr;
    return true;
  }
  ++it->second->refs_;
  *found = it->second;
  return true;
}

ShmObject::Attempt ShmObject::Failed(int fd, int err) {
  if (fd >= 0) close(fd);
  errno = err;
  return Attempt::kFailed;
}

// Opens the named file, locks it (a write lock when nobody else holds it, else a read lock) and
// checks that it is ours and still the file of that name; then adopts the object it holds or,
// when there is none, takes the file over.
ShmObject::Attempt ShmObject::OpenLocked(bool create, size_t initSize, void* ctx) {
  int fd = AboveStdio(
      shm_open(shmName_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (fd < 0) return Failed(-1, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) return Failed(fd, errno);
  if (!Ours(st)) return Failed(fd, EACCES);

  const bool exclusive = Lock(fd, F_WRLCK, false);
  if (!exclusive && !Lock(fd, F_RDLCK, false)) {
    close(fd);
    return Attempt::kAgain;
  }
  if (fstat(fd, &st) != 0) return Failed(fd, errno);
  if (st.st_nlink == 0) {  // unlinked between our open and our lock: start over
    close(fd);
    return Attempt::kAgain;
  }
  if (st.st_nlink > 1) return Failed(fd, EACCES);
  if (!exclusive && static_cast<size_t>(st.st_size) >= sizeof(ObjectHeader)) {
    ObjectHeader h = {};
    if (!ReadAt(fd, &h, sizeof(h), 0)) return Failed(fd, errno);
    if (h.magic == kObjectMagic) return Adopt(fd, h, create);
  }
  return TakeOver(fd, exclusive, create, initSize, ctx);
}

// Makes this object the one whose header, with the magic, the named file `fd` (read-locked)
// holds: finds its memory through the holders' slots, maps it and claims a slot of our own.
ShmObject::Attempt ShmObject::Adopt(int fd, const ObjectHeader& header, bool create) {
  if (header.kind != static_cast<uint32_t>(ops_->kind)) return Failed(fd, EEXIST);
  // What an open must find of the memory: the page a kind's state lives in (a section checks its
  // size against its header once attached).
  const uint64_t minMemory = StateInPage(ops_->kind) ? PageSize() : 0;
  // Held, yet none of its holders leads to its memory: the last of them may be closing (its
  // memory goes before its lock), a peer may have spoilt the slots, or the holders' descriptors
  // are out of our reach. An open finds nothing; a create looks again, and takes the file over
  // once the closer is gone.
  memFd_ = FindMemory(fd, shmName_, minMemory);
  if (memFd_ < 0) {
    if (!create) return Failed(fd, ENOENT);
    close(fd);
    return Attempt::kAgain;
  }
  if (!MapState(memFd_)) {
    DropMemory();
    return Failed(fd, errno);
  }
  ClaimSlot(fd, memFd_);
  fd_ = fd;
  info_ = header;
  return Attempt::kDone;
}

// The named file `fd` holds no object: a create takes it over and initialises it afresh, an
// open treats it as absent (and removes it when nobody holds it).
ShmObject::Attempt ShmObject::TakeOver(int fd, bool exclusive, bool create, size_t initSize,
                                       void* ctx) {
  // Held by others, yet no object: an open finds nothing (whoever holds it may be about to
  // take it over, or may be a peer that spoilt it).
  if (!exclusive && !create) return Failed(fd, ENOENT);
  // Unheld (or held only by readers of a file whose initialiser died half-way): take it over.
  if (!exclusive && !Lock(fd, F_WRLCK, false)) {
    close(fd);
    return Attempt::kAgain;
  }
  if (!create) {
    shm_unlink(shmName_.c_str());
    return Failed(fd, ENOENT);
  }
  if (!Initialise(fd, initSize, ctx)) {
    int err = errno != 0 ? errno : EINVAL;
    shm_unlink(shmName_.c_str());
    return Failed(fd, err);
  }
  // Downgrading in place never lets another writer in between.
  if (!Lock(fd, F_RDLCK, false)) {
    int err = errno;
    shm_unlink(shmName_.c_str());
    DropMemory();
    fd_ = -1;
    return Failed(fd, err);
  }
  return Attempt::kDone;
}

// Fills in a fresh object; its named file `fd` (-1: a private object) is ours alone meanwhile
// (a write lock). The memory is made, its pages reserved, filled in and sealed before the header
// goes out, the magic last, so that a header with the magic always leads to finished memory.
bool ShmObject::Initialise(int fd, size_t initSize, void* ctx) {
  const size_t page = PageSize();
  if (fd >= 0 && (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
                  !Reserve(fd, 0, static_cast<off_t>(page)))) {
    return false;
  }
  memFd_ = NewMemory(shmName_);
  if (memFd_ < 0) return false;
  info_ = ObjectHeader{};
  info_.kind = static_cast<uint32_t>(ops_->kind);
  bool ok = !StateInPage(ops_->kind) ||
            (Reserve(memFd_, 0, static_cast<off_t>(initSize)) && MapState(memFd_));
  ok = ok && (ops_->init == nullptr || ops_->init(this, ctx)) && Seal(memFd_);
  if (ok && fd >= 0) {
    const ObjectHeader out = info_;
    ok = WriteAt(fd, &out, sizeof(out), 0) && WriteAt(fd, &kObjectMagic, sizeof(kObjectMagic), 0);
    if (ok) ClaimSlot(fd, memFd_);
  }
  if (!ok) {
    if (errno == 0) errno = EINVAL;
    DropMemory();
    return false;
  }
  info_.magic = kObjectMagic;
  fd_ = fd;
  return true;
}

// Maps the first page of the memory `mem` for a kind whose state lives there.
bool ShmObject::MapState(int mem) {
  if (!StateInPage(ops_->kind)) return true;
  void* p = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  if (p == MAP_FAILED) return false;
  page_ = p;
  return true;
}

// Undoes what Initialise or Adopt made of the memory, errno kept.
void ShmObject::DropMemory() {
  const int err = errno;
  if (page_ != nullptr) munmap(page_, PageSize());
  page_ = nullptr;
  if (dataFd >= 0) close(dataFd);
  dataFd = -1;
  if (memFd_ >= 0) close(memFd_);
  memFd_ = -1;
  errno = err;
}

int ShmObject::OpenMemory(const char* name) {
  std::string shmName;
  if (!MapObjectName(name, &shmName)) return -1;
  const int fd = AboveStdio(shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0600));
  if (fd < 0) return -1;
  const int mem = FindMemory(fd, shmName, 0);
  const int err = errno;
  close(fd);
  errno = err;
  return mem;
}

void ShmObject::AddRef() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  ++refs_;
}

void ShmObject::Release() {
  std::lock_guard<std::mutex> guard(RegistryLock());
  if (--refs_ > 0) return;
  if (named()) Registry().erase(shmName_);
  if (ops_->detach != nullptr) ops_->detach(this);
  Close();
  delete this;
}

void ShmObject::Close() {
  int saved = errno;
  if (dataFd >= 0) close(dataFd);
  dataFd = -1;
  if (page_ != nullptr) munmap(page_, PageSize());
  page_ = nullptr;
  if (memFd_ >= 0) close(memFd_);
  memFd_ = -1;
  if (fd_ >= 0) {
    // The last holder anywhere gets the write lock and takes the name with it. The read lock
    // goes first: two holders closing at once would each keep the other from upgrading, and
    // neither would remove the name.
    if (named()) {
      Lock(fd_, F_UNLCK, false);
      if (Lock(fd_, F_WRLCK, false)) UnlinkIfLinked(fd_, shmName_);
    }
    close(fd_);
  }
  fd_ = -1;
  errno = saved;
}

}  // namespace cmdp::platform::posix
