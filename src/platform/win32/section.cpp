// Named file mappings and their views.
#if !defined(_WIN32)
#error "win32/section.cpp is for Windows builds"
#endif

#include "platform/section.h"

#include <cstring>

#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

using win32::FromHandle;
using win32::ToHandle;

static_assert(kSectionWrite == FILE_MAP_WRITE && kSectionRead == FILE_MAP_READ &&
                  kSectionAllAccess == FILE_MAP_ALL_ACCESS,
              "access masks are passed to the system as they are");

SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size) {
  return FromHandle<SectionObject>(
      CreateFileMappingA(ToHandle(file), nullptr, PAGE_READWRITE, 0, size, name));
}

SectionHandle SectionOpen(uint32_t access, const char* name) {
  return FromHandle<SectionObject>(OpenFileMappingA(access, TRUE, name));
}

void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped) {
  if (mapped != nullptr) *mapped = 0;
  if (h == nullptr) return nullptr;
  // The system refuses a view that reaches past the end of the section.
  void* view = MapViewOfFile(ToHandle(h), access, 0, 0, size);
  if (view == nullptr) return nullptr;
  uint32_t bytes = size;
  if (size == 0) {
    // A whole view: the section's size is not returned by the call, but the view's region is
    // exactly the section, rounded up to whole pages.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info)) {
      UnmapViewOfFile(view);
      return nullptr;
    }
    bytes = static_cast<uint32_t>(info.RegionSize);
  }
  if (mapped != nullptr) *mapped = bytes;
  return view;
}

void SectionUnmap(void* view, uint32_t /*mapped*/) {
  if (view != nullptr) UnmapViewOfFile(view);
}

// A view stays whole for as long as it is mapped, whatever its other holders do: plain copies.
bool SectionRead(SectionHandle /*h*/, const void* view, uint32_t offset, void* dst,
                 uint32_t size) {
  if (view == nullptr) return false;
  std::memcpy(dst, static_cast<const char*>(view) + offset, size);
  return true;
}

bool SectionWrite(SectionHandle /*h*/, void* view, uint32_t offset, const void* src,
                  uint32_t size) {
  if (view == nullptr) return false;
  std::memcpy(static_cast<char*>(view) + offset, src, size);
  return true;
}

void SectionClose(SectionHandle h) {
  if (h != nullptr) CloseHandle(ToHandle(h));
}

}  // namespace cmdp::platform
