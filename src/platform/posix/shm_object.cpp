// Shared-memory object files: naming, locking protocol, initialisation, removal and the sweep.
#if defined(_WIN32)
#error "posix/shm_object.cpp is for POSIX builds"
#endif

#include "platform/posix/shm_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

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

bool Lock(int fd, short type, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return RetryAfterSignal([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0;
}

bool Ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// Events and mutexes keep their state in the first page; a section's first page holds only its
// header, which is read once.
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

  std::lock_guard<std::mutex> guard(RegistryLock());
  if (!isPrivate) {
    auto it = Registry().find(shmName);
    if (it != Registry().end()) {
      if (it->second->info_.kind != static_cast<uint32_t>(ops.kind)) {
        errno = EEXIST;
        return nullptr;
      }
      ++it->second->refs_;
      return it->second;
    }
  }

  auto* obj = new (std::nothrow) ShmObject;
  if (obj == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  obj->shmName_ = shmName;
  obj->ops_ = &ops;

  // Fills in a fresh object; the file is ours alone meanwhile (a write lock, or a private file
  // nobody else can reach). Its pages are reserved first, so that no store into them can fault.
  auto initialise = [&](int fd) -> bool {
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
        !Reserve(fd, 0, static_cast<off_t>(initSize))) {
      return false;
    }
    obj->fd_ = fd;
    obj->info_ = ObjectHeader{};
    obj->info_.kind = static_cast<uint32_t>(ops.kind);
    if (!StateInPage(ops.kind)) {
      if (ops.init != nullptr && !ops.init(obj, ctx)) {
        obj->fd_ = -1;
        return false;
      }
      // The header goes out through the descriptor, the magic last, so that a header with the
      // magic is always a complete one.
      const ObjectHeader out = obj->info_;
      if (!WriteAt(fd, &out, sizeof(out), 0) ||
          !WriteAt(fd, &kObjectMagic, sizeof(kObjectMagic), 0)) {
        const int err = errno;
        if (obj->dataFd >= 0) close(obj->dataFd);
        obj->dataFd = -1;
        obj->fd_ = -1;
        errno = err;
        return false;
      }
      obj->info_.magic = kObjectMagic;
      return true;
    }
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      obj->fd_ = -1;
      return false;
    }
    obj->header_ = static_cast<ObjectHeader*>(p);
    obj->header_->kind = static_cast<uint32_t>(ops.kind);
    if (ops.init != nullptr && !ops.init(obj, ctx)) {
      munmap(p, page);
      obj->header_ = nullptr;
      obj->fd_ = -1;
      return false;
    }
    // Last, so that a header with the magic is always a complete one.
    obj->header_->magic = kObjectMagic;
    obj->info_ = *obj->header_;
    return true;
  };

  auto fail = [&](int fd, int err) -> ShmObject* {
    if (fd >= 0) close(fd);
    delete obj;
    errno = err;
    return nullptr;
  };

  if (isPrivate) {
    int fd = AboveStdio(memfd_create("cmdp", MFD_CLOEXEC));
    if (fd < 0) return fail(-1, errno);
    if (!initialise(fd)) return fail(fd, errno != 0 ? errno : EINVAL);
  } else {
    bool done = false;
    for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
      int fd = AboveStdio(
          shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
      if (fd < 0) return fail(-1, errno);
      struct stat st;
      if (fstat(fd, &st) != 0) return fail(fd, errno);
      if (!Ours(st)) return fail(fd, EACCES);

      bool exclusive = Lock(fd, F_WRLCK, false);
      if (!exclusive && !Lock(fd, F_RDLCK, true)) return fail(fd, errno);
      if (fstat(fd, &st) != 0) return fail(fd, errno);
      if (st.st_nlink == 0) {  // unlinked between our open and our lock: start over
        close(fd);
        continue;
      }
      if (st.st_nlink > 1) return fail(fd, EACCES);
      bool valid = false;
      if (!exclusive && static_cast<size_t>(st.st_size) >= page) {
        ObjectHeader h = {};
        if (!ReadAt(fd, &h, sizeof(h), 0)) return fail(fd, errno);
        if (h.magic == kObjectMagic) {
          if (h.kind != static_cast<uint32_t>(ops.kind)) return fail(fd, EEXIST);
          if (StateInPage(ops.kind)) {
            void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) return fail(fd, errno);
            obj->header_ = static_cast<ObjectHeader*>(p);
          }
          obj->fd_ = fd;
          obj->info_ = h;
          valid = true;
        }
      }
      if (valid) {
        done = true;
        break;
      }
      // Held by others, yet no object: an open finds nothing (whoever holds it may be about to
      // take it over, or may be a peer that spoilt it).
      if (!exclusive && !create) return fail(fd, ENOENT);
      // Unheld (or held only by readers of a file whose initialiser died half-way): take it over.
      if (!exclusive && !Lock(fd, F_WRLCK, false)) {
        close(fd);
        SleepBriefly();
        continue;
      }
      if (!create) {
        shm_unlink(shmName.c_str());
        return fail(fd, ENOENT);
      }
      if (!initialise(fd)) {
        int err = errno != 0 ? errno : EINVAL;
        shm_unlink(shmName.c_str());
        return fail(fd, err);
      }
      // Downgrading in place never lets another writer in between.
      if (!Lock(fd, F_RDLCK, false)) {
        int err = errno;
        shm_unlink(shmName.c_str());
        if (obj->header_ != nullptr) munmap(obj->header_, page);
        obj->header_ = nullptr;
        if (obj->dataFd >= 0) close(obj->dataFd);
        obj->dataFd = -1;
        return fail(fd, err);
      }
      done = true;
    }
    if (!done) return fail(-1, EAGAIN);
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
  if (header_ != nullptr) munmap(header_, PageSize());
  header_ = nullptr;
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
