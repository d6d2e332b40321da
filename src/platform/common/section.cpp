// Sections above the backends: handles, names, access masks and buffers checked once for both
// OSes.
#include "platform/section.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size) {
  if (file == nullptr) return Refuse<SectionHandle>(nullptr);
  return os::SectionCreate(file, Named(name) ? name : nullptr, size);
}

SectionHandle SectionOpen(uint32_t access, const char* name) {
  return Named(name) ? os::SectionOpen(access, name) : Refuse<SectionHandle>(nullptr);
}

void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped) {
  if (mapped != nullptr) *mapped = 0;
  // Writing implies reading, as on Windows; a view that allows neither is no view.
  if (h == nullptr || (access & (kSectionRead | kSectionWrite)) == 0) {
    return Refuse<void*>(nullptr);
  }
  return os::SectionMap(h, access, size, mapped);
}

void SectionUnmap(void* view, uint32_t mapped) {
  if (view != nullptr) os::SectionUnmap(view, mapped);
}

bool SectionRead(SectionHandle h, const void* view, uint32_t offset, void* dst, uint32_t size) {
  if (h == nullptr || view == nullptr || (dst == nullptr && size != 0)) return Refuse(false);
  return os::SectionRead(h, view, offset, dst, size);
}

bool SectionWrite(SectionHandle h, void* view, uint32_t offset, const void* src, uint32_t size) {
  if (h == nullptr || view == nullptr || (src == nullptr && size != 0)) return Refuse(false);
  return os::SectionWrite(h, view, offset, src, size);
}

void SectionClose(SectionHandle h) {
  if (h != nullptr) os::SectionClose(h);
}

}  // namespace cmdp::platform
