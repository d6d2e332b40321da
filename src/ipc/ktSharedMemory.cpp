#include "ipc/ktSharedMemory.h"

#include <utility>

namespace cmdp {

namespace {

bool Fits(const void* view, uint32_t viewSize, uint32_t offset, uint32_t n) {
  // The sum is taken in 64 bits: offset 4294967295 with n 2 gives 4294967297 and is refused, where
  // 32 bits would wrap to 1 and pass. Offset 65530 with n 6 just fits a 65536-byte view.
  return view != nullptr && static_cast<uint64_t>(offset) + n <= viewSize;
}

}  // namespace

ktSharedMemory::~ktSharedMemory() { Close(); }

bool ktSharedMemory::Read(uint32_t offset, void* dst, uint32_t n) const {
  return Fits(view_, size_, offset, n) && platform::SectionRead(mapping_, view_, offset, dst, n);
}

bool ktSharedMemory::Write(uint32_t offset, const void* src, uint32_t n) {
  return Fits(view_, size_, offset, n) && platform::SectionWrite(mapping_, view_, offset, src, n);
}

void ktSharedMemory::Create(const char* fileName, const char* name, uint32_t size) {
  if (open_) Close();
  fileName_ = fileName != nullptr ? fileName : "";
  name_ = name != nullptr ? name : kDefaultSectionName;
  size_ = size != 0 ? size : kDefaultSectionSize;
  file_ = platform::InvalidFile();
  // A backing file that cannot be opened leaves InvalidFile(): the section then lives in memory.
  if (!fileName_.empty()) file_ = platform::FileOpenAlways(fileName_.c_str());
  if (file_ != nullptr) mapping_ = platform::SectionCreate(file_, name_.c_str(), size_);
  if (mapping_ != nullptr) {
    view_ = platform::SectionMap(mapping_, platform::kSectionAllAccess, size_, nullptr);
  }
  // Set even after a failure, so that the next Create calls Close and gives back a file or mapping
  // left without a view.
  open_ = true;
}

void ktSharedMemory::Adopt(platform::SectionHandle h, const char* name, uint32_t size) {
  if (open_) Close();
  name_ = name != nullptr ? name : kDefaultSectionName;
  size_ = size;
  file_ = platform::InvalidFile();
  mapping_ = h;
  if (mapping_ != nullptr && size_ != 0) {
    view_ = platform::SectionMap(mapping_, platform::kSectionAllAccess, size_, nullptr);
  }
  open_ = true;
}

void ktSharedMemory::Close() {
  // Unmapping needs size_, so the fields are cleared only after the releases.
  if (view_ != nullptr) platform::SectionUnmap(view_, size_);
  if (mapping_ != nullptr) platform::SectionClose(mapping_);
  if (file_ != nullptr && file_ != platform::InvalidFile()) platform::FileClose(file_);
  file_ = nullptr;
  mapping_ = nullptr;
  view_ = nullptr;
  fileName_.clear();
  name_.clear();
  size_ = 0;
  open_ = false;
}

ktSharedMemoryView::~ktSharedMemoryView() { Close(); }

bool ktSharedMemoryView::Read(uint32_t offset, void* dst, uint32_t n) const {
  return Fits(view_, viewSize_, offset, n) &&
         platform::SectionRead(mapping_, view_, offset, dst, n);
}

bool ktSharedMemoryView::Write(uint32_t offset, const void* src, uint32_t n) {
  return (access_ & platform::kSectionWrite) != 0 && Fits(view_, viewSize_, offset, n) &&
         platform::SectionWrite(mapping_, view_, offset, src, n);
}

void ktSharedMemoryView::Open(uint32_t access, const char* name) {
  if (open_) Close();
  name_ = name != nullptr ? name : kDefaultSectionName;
  access_ = access;
  mapping_ = platform::SectionOpen(access, name_.c_str());
  // Size 0 asks for the whole section; the mapped length comes back in viewSize_, which bounds
  // later reads and writes.
  if (mapping_ != nullptr) view_ = platform::SectionMap(mapping_, access, 0, &viewSize_);
  if (view_ == nullptr) viewSize_ = 0;
  open_ = true;
}

void ktSharedMemoryView::Adopt(platform::SectionHandle h, uint32_t access, const char* name,
                               uint32_t size) {
  if (open_) Close();
  name_ = name != nullptr ? name : kDefaultSectionName;
  access_ = access;
  mapping_ = h;
  if (mapping_ != nullptr) view_ = platform::SectionMap(mapping_, access, size, &viewSize_);
  if (view_ == nullptr) viewSize_ = 0;
  open_ = true;
}

bool ktSharedMemoryView::Remap(uint32_t size) {
  if (mapping_ == nullptr) return false;
  if (view_ != nullptr) platform::SectionUnmap(view_, viewSize_);
  view_ = platform::SectionMap(mapping_, access_, size, &viewSize_);
  // A section that holds fewer bytes is mapped whole; never more than `size`, whatever the reason
  // the first map failed.
  if (view_ == nullptr) view_ = platform::SectionMap(mapping_, access_, 0, &viewSize_);
  if (view_ != nullptr && size != 0 && viewSize_ > size) {
    platform::SectionUnmap(view_, viewSize_);
    view_ = nullptr;
  }
  if (view_ == nullptr) viewSize_ = 0;
  return view_ != nullptr;
}

void ktSharedMemoryView::Swap(ktSharedMemoryView& other) {
  std::swap(mapping_, other.mapping_);
  std::swap(view_, other.view_);
  std::swap(name_, other.name_);
  std::swap(open_, other.open_);
  std::swap(viewSize_, other.viewSize_);
  std::swap(access_, other.access_);
}

void ktSharedMemoryView::Close() {
  if (view_ != nullptr) platform::SectionUnmap(view_, viewSize_);
  if (mapping_ != nullptr) platform::SectionClose(mapping_);
  mapping_ = nullptr;
  view_ = nullptr;
  viewSize_ = 0;
  access_ = 0;
  name_.clear();
  open_ = false;
}

}  // namespace cmdp
