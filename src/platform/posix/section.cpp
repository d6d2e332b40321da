// Sections: memory-backed ones keep their bytes in the object file after the header page;
// file-backed ones record the backing file's path there, so every process maps the same file.
#if defined(_WIN32)
#error "posix/section.cpp is for POSIX builds"
#endif

#include "platform/section.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/shm_object.h"
#include "platform/posix/sys_util.h"

namespace cmdp::platform {

using posix::ObjectKind;
using posix::ShmObject;

struct FileObject {
  int fd;
  std::string path;  // absolute, as other processes must open it
};

struct SectionObject {
  ShmObject* obj;
};

namespace {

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
  if (IsFile(init->file)) {
    const std::string& path = init->file->path;
    if (path.empty() || posix::kPathOffset + path.size() + 1 > ShmObject::PageSize()) {
      errno = ENAMETOOLONG;
      return false;
    }
    struct stat st;
    if (fstat(init->file->fd, &st) != 0) return false;
    // As on Windows: a zero size takes the file's own, a larger one grows the file.
    if (size == 0) size = static_cast<uint64_t>(st.st_size);
    if (size == 0 || size > UINT32_MAX) {
      errno = EINVAL;
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) < size &&
        posix::RetryAfterSignal([&] { return ftruncate(init->file->fd, static_cast<off_t>(size)); }) != 0) {
      return false;
    }
    std::memcpy(obj->path(), path.c_str(), path.size() + 1);
    obj->header()->pathLen = static_cast<uint32_t>(path.size());
  } else if (size == 0) {
    errno = EINVAL;
    return false;
  } else if (ftruncate(obj->fd(), static_cast<off_t>(ShmObject::PageSize() + size)) != 0) {
    return false;
  }
  obj->header()->dataSize = size;
  return true;
}

bool AttachSection(ShmObject* obj, void* ctx) {
  const posix::ObjectHeader* h = obj->header();
  if (h->pathLen == 0) {
    struct stat st;
    if (fstat(obj->fd(), &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) < ShmObject::PageSize() + h->dataSize) {
      errno = EINVAL;
      return false;
    }
    return true;
  }
  // The creator's own descriptor when it is here; the recorded path otherwise.
  auto* init = static_cast<SectionInit*>(ctx);
  int fd = -1;
  if (init != nullptr && IsFile(init->file) && init->file->path == obj->path()) {
    fd = fcntl(init->file->fd, F_DUPFD_CLOEXEC, 3);
  } else {
    fd = posix::RetryAfterSignal([&] { return open(obj->path(), O_RDWR | O_CLOEXEC); });
    if (fd < 0) fd = posix::RetryAfterSignal([&] { return open(obj->path(), O_RDONLY | O_CLOEXEC); });
  }
  if (fd < 0) return false;
  obj->dataFd = fd;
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

}  // namespace

FileHandle InvalidFile() { return reinterpret_cast<FileHandle>(&gInvalidFileTag); }

FileHandle FileOpenAlways(const char* path) {
  if (path == nullptr || *path == '\0') return InvalidFile();
  int fd = posix::RetryAfterSignal([&] { return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return InvalidFile();
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return InvalidFile();
  }
  auto* f = new (std::nothrow) FileObject{fd, resolved};
  if (f == nullptr) {
    close(fd);
    return InvalidFile();
  }
  return f;
}

void FileClose(FileHandle h) {
  if (!IsFile(h)) return;
  close(h->fd);
  delete h;
}

SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size) {
  if (file == nullptr) return nullptr;
  SectionInit init{file, size};
  return Wrap(ShmObject::Acquire(name, kSectionOps, true, 0, &init));
}

SectionHandle SectionOpen(uint32_t /*access*/, const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return Wrap(ShmObject::Acquire(name, kSectionOps, false, 0, nullptr));
}

void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped) {
  if (mapped != nullptr) *mapped = 0;
  if (h == nullptr) return nullptr;
  const uint64_t total = h->obj->header()->dataSize;
  if (size > total) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t length = size == 0 ? static_cast<size_t>(total) : size;
  // FILE_MAP_WRITE (also part of FILE_MAP_ALL_ACCESS) implies reading, as on Windows.
  if ((access & (kSectionRead | kSectionWrite)) == 0) {
    errno = EACCES;
    return nullptr;
  }
  const int prot = (access & kSectionWrite) != 0 ? PROT_READ | PROT_WRITE : PROT_READ;
  const bool inFile = h->obj->dataFd >= 0;
  void* view = mmap(nullptr, length, prot, MAP_SHARED, inFile ? h->obj->dataFd : h->obj->fd(),
                    inFile ? 0 : static_cast<off_t>(ShmObject::PageSize()));
  if (view == MAP_FAILED) return nullptr;
  {
    std::lock_guard<std::mutex> guard(ViewsLock());
    Views()[view] = View{h->obj, length};
  }
  h->obj->AddRef();
  if (mapped != nullptr) *mapped = static_cast<uint32_t>(length);
  return view;
}

void SectionUnmap(void* view, uint32_t /*mapped*/) {
  if (view == nullptr) return;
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

void SectionClose(SectionHandle h) {
  if (h == nullptr) return;
  h->obj->Release();
  delete h;
}

}  // namespace cmdp::platform
