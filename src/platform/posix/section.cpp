// Sections: the bytes of a memory-backed section are its object's sealed memory, which no holder
// can shrink (see shm_object.h), so views of it and copies through them never fault. A
// file-backed one keeps its bytes in the file its creator named, which only the creating process
// can reach (no path is ever recorded for another process to open); anyone who can reach that
// file by its path can still shrink it, so copies of it go through the descriptor (pread/pwrite),
// where bytes that are no longer there are an error, not a signal.
#if defined(_WIN32)
#error "posix/section.cpp is for POSIX builds"
#endif

#include "platform/section.h"

#include "platform/common/backend.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/copy.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/handed.h"
#include "platform/posix/retry.h"
#include "platform/posix/shm_object.h"

namespace cmdp::platform {

using posix::ObjectKind;
using posix::ShmObject;

struct FileObject {
  int fd;
};

struct SectionObject {
  ShmObject* obj;
};

namespace {

// A section's flags: its bytes are in a backing file that only the creating process holds.
constexpr uint32_t kInFile = 1;

// Stands for "no file"; never dereferenced.
char gInvalidFileTag;

struct SectionInit {
  FileHandle file;  // InvalidFile() for memory
  uint32_t size;
};

bool IsFile(FileHandle f) { return f != nullptr && f != InvalidFile(); }

bool InitSection(ShmObject* obj, void* ctx) {
  auto* init = static_cast<SectionInit*>(ctx);
  uint64_t size = init->size;
  if (!IsFile(init->file)) {
    if (size == 0) {
      errno = EINVAL;
      return false;
    }
    if (!posix::Reserve(obj->memFd(), 0, static_cast<off_t>(size))) return false;
    obj->info().dataSize = size;
    return true;
  }
  struct stat st;
  if (fstat(init->file->fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // As on Windows: a zero size takes the file's own, a larger one grows the file.
  if (size == 0) size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || size > UINT32_MAX) {
    errno = EINVAL;
    return false;
  }
  if (!posix::Reserve(init->file->fd, 0, static_cast<off_t>(size))) return false;
  const int fd = fcntl(init->file->fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return false;
  obj->info().flags = kInFile;
  obj->info().dataSize = size;
  obj->dataFd = fd;
  return true;
}

bool AttachSection(ShmObject* obj, void* /*ctx*/) {
  const posix::ObjectHeader& h = obj->info();
  if ((h.flags & kInFile) != 0) {
    // Another process's file: the creator's descriptor is the only way to it, and a path written
    // into the header would be one that we did not choose.
    if (obj->dataFd >= 0) return true;
    errno = EACCES;
    return false;
  }
  // The memory is sealed: the size it has now it keeps.
  struct stat st;
  if (fstat(obj->memFd(), &st) != 0) return false;
  if (h.dataSize == 0 || h.dataSize > UINT32_MAX ||
      static_cast<uint64_t>(st.st_size) < h.dataSize) {
    errno = EINVAL;
    return false;
  }
  return true;
}

const posix::ObjectOps kSectionOps = {ObjectKind::kSection, InitSection, AttachSection, nullptr};

// Each live view keeps its section's object, so the section outlives SectionClose.
struct View {
  ShmObject* obj;
  size_t length;
};

std::mutex& ViewsLock() {
  static std::mutex m;
  return m;
}

std::map<void*, View>& Views() {
  static auto* views = new std::map<void*, View>;
  return *views;
}

SectionHandle Wrap(ShmObject* obj) {
  if (obj == nullptr) return nullptr;
  auto* h = new (std::nothrow) SectionObject{obj};
  if (h == nullptr) obj->Release();
  return h;
}

// Whether [offset, offset + size) lies within section `h`; false (EINVAL) when it leaves it.
bool InRange(SectionHandle h, uint32_t offset, uint32_t size) {
  if (static_cast<uint64_t>(offset) + size > h->obj->info().dataSize) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

FileHandle InvalidFile() { return reinterpret_cast<FileHandle>(&gInvalidFileTag); }

FileHandle os::FileOpenAlways(const char* path) {
  int fd = posix::AboveStdio(posix::RetryAfterSignal(
      [&] { return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644); }));
  if (fd < 0) return InvalidFile();
  auto* f = new (std::nothrow) FileObject{fd};
  if (f == nullptr) {
    close(fd);
    return InvalidFile();
  }
  return f;
}

void os::FileClose(FileHandle h) {
  close(h->fd);
  delete h;
}

SectionHandle os::SectionCreate(FileHandle file, const char* name, uint32_t size) {
  SectionInit init{file, size};
  return Wrap(ShmObject::Acquire(name, kSectionOps, true, 0, &init));
}

SectionHandle os::SectionOpen(uint32_t /*access*/, const char* name) {
  return Wrap(ShmObject::Acquire(name, kSectionOps, false, 0, nullptr));
}

void* os::SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped) {
  const uint64_t total = h->obj->info().dataSize;
  if (size > total) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t length = size == 0 ? static_cast<size_t>(total) : size;
  // FILE_MAP_WRITE (also part of FILE_MAP_ALL_ACCESS) implies reading, as on Windows.
  const int prot = (access & kSectionWrite) != 0 ? PROT_READ | PROT_WRITE : PROT_READ;
  const bool inFile = h->obj->dataFd >= 0;
  void* view =
      mmap(nullptr, length, prot, MAP_SHARED, inFile ? h->obj->dataFd : h->obj->memFd(), 0);
  if (view == MAP_FAILED) return nullptr;
  {
    std::lock_guard<std::mutex> guard(ViewsLock());
    Views()[view] = View{h->obj, length};
  }
  h->obj->AddRef();
  if (mapped != nullptr) *mapped = static_cast<uint32_t>(length);
  return view;
}

void os::SectionUnmap(void* view, uint32_t /*mapped*/) {
  View v{};
  {
    std::lock_guard<std::mutex> guard(ViewsLock());
    auto it = Views().find(view);
    if (it == Views().end()) return;
    v = it->second;
    Views().erase(it);
  }
  munmap(view, v.length);
  v.obj->Release();
}

bool os::SectionRead(SectionHandle h, const void* view, uint32_t offset, void* dst, uint32_t size) {
  if (!InRange(h, offset, size)) return false;
  if (h->obj->dataFd >= 0) return posix::ReadAt(h->obj->dataFd, dst, size, offset);
  CopyFrame(dst, static_cast<const char*>(view) + offset, size);
  return true;
}

bool os::SectionWrite(SectionHandle h, void* view, uint32_t offset, const void* src, uint32_t size) {
  if (!InRange(h, offset, size)) return false;
  // Past an end that a process reaching the backing file moved in, the write grows the file again
  // (or fails for want of space): either way nothing faults.
  if (h->obj->dataFd >= 0) return posix::WriteAt(h->obj->dataFd, src, size, offset);
  if (size != 0) std::memcpy(static_cast<char*>(view) + offset, src, size);
  return true;
}

void os::SectionClose(SectionHandle h) {
  h->obj->Release();
  delete h;
}

namespace posix {

ShmObject* ObjectOf(SectionHandle h) { return h != nullptr ? h->obj : nullptr; }

SectionHandle SectionFromMemory(int memFd, const ObjectHeader& info) {
  // Only memory travels: a section whose bytes are in a file stays with its creator.
  ObjectHeader memory = info;
  memory.flags &= ~kInFile;
  return Wrap(ShmObject::FromMemory(memFd, kSectionOps, memory, nullptr));
}

}  // namespace posix

}  // namespace cmdp::platform
