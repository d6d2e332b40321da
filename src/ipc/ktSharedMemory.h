// ktSharedMemory (owner side: creates a named section and maps it) and ktSharedMemoryView
// (viewer side: opens a section another process created and maps all of it).
//
// Both sides share their section with another process, which may be hostile: what that process
// can write is read and written through Read and Write, which check the range against the view
// and fail (rather than fault) when the section no longer holds the bytes (section.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/section.h"

namespace cmdp {

// The name used when a caller passes none.
inline constexpr const char* kDefaultSectionName = "_SFM_OBJ_";
inline constexpr uint32_t kDefaultSectionSize = 65536;

class ktSharedMemory {
 public:
  ktSharedMemory() = default;
  virtual ~ktSharedMemory();
  ktSharedMemory(const ktSharedMemory&) = delete;
  ktSharedMemory& operator=(const ktSharedMemory&) = delete;

  // Creates (or opens the existing) section `name` (default "_SFM_OBJ_") of `size` bytes
  // (default 65536), in memory or backed by `fileName`, and maps `size` bytes. Test View().
  // A second owner asking for more bytes than the existing section holds gets no view.
  void Create(const char* fileName, const char* name, uint32_t size);
  // Takes the memory-backed section `h` of `size` bytes (made through a link, say), known by
  // `name`, and maps it. A null `h`, or one that cannot be mapped, leaves no view.
  void Adopt(platform::SectionHandle h, const char* name, uint32_t size);
  void Close();
  void* View() const { return view_; }
  platform::SectionHandle Handle() const { return mapping_; }
  uint32_t Size() const { return size_; }
  const std::string& Name() const { return name_; }
  // Copies `n` bytes at `offset` out of or into the view. False, with nothing written to `dst`
  // that may be used, when there is no view, the range does not lie within Size(), or the bytes
  // are no longer there.
  bool Read(uint32_t offset, void* dst, uint32_t n) const;
  bool Write(uint32_t offset, const void* src, uint32_t n);

 private:
  platform::FileHandle file_ = nullptr;  // null: closed; InvalidFile(): memory-backed
  platform::SectionHandle mapping_ = nullptr;
  void* view_ = nullptr;
  std::string fileName_;
  std::string name_;
  uint32_t size_ = 0;
  bool open_ = false;
};

class ktSharedMemoryView {
 public:
  ktSharedMemoryView() = default;
  virtual ~ktSharedMemoryView();
  ktSharedMemoryView(const ktSharedMemoryView&) = delete;
  ktSharedMemoryView& operator=(const ktSharedMemoryView&) = delete;

  // Opens the section `name` (default "_SFM_OBJ_") with `access` and maps all of it. Test View().
  void Open(uint32_t access, const char* name);
  // Takes the section `h` (taken through a link, say), known by `name`, and maps its first
  // `size` bytes (all of it for 0). A null `h` leaves no view; so does a size the section does
  // not hold, but the section is kept for Remap.
  void Adopt(platform::SectionHandle h, uint32_t access, const char* name, uint32_t size);
  // Maps the held section again, its first `size` bytes, or all of it when it holds fewer. False
  // with no view left (a failed map of `size` bytes never becomes a larger one).
  bool Remap(uint32_t size);
  void Close();
  // Exchanges everything held with `other` (a section being taken while this one is still read).
  void Swap(ktSharedMemoryView& other);
  void* View() const { return view_; }
  platform::SectionHandle Handle() const { return mapping_; }
  // Bytes actually mapped: the whole section, 0 with no view. Everything read through View()
  // must lie below this.
  uint32_t Size() const { return viewSize_; }
  const std::string& Name() const { return name_; }
  // As ktSharedMemory's; Write also fails for a view opened without kSectionWrite.
  bool Read(uint32_t offset, void* dst, uint32_t n) const;
  bool Write(uint32_t offset, const void* src, uint32_t n);

 private:
  platform::SectionHandle mapping_ = nullptr;
  void* view_ = nullptr;
  std::string name_;
  bool open_ = false;
  uint32_t viewSize_ = 0;
  uint32_t access_ = 0;
};

}  // namespace cmdp
