// Named file mappings and their views.
#if !defined(_WIN32)
#error "win32/section.cpp is for Windows builds"
#endif

#include "platform/section.h"

#include "platform/common/backend.h"

#include <cstring>

#include "platform/copy.h"
#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

using win32::FromHandle;
using win32::ToHandle;

static_assert(kSectionWrite == FILE_MAP_WRITE && kSectionRead == FILE_MAP_READ &&
                  kSectionAllAccess == FILE_MAP_ALL_ACCESS,
              "access masks are passed to the system as they are");

SectionHandle os::SectionCreate(FileHandle file, const char* name, uint32_t size) {
  return FromHandle<SectionObject>(
      CreateFileMappingA(ToHandle(file), nullptr, PAGE_READWRITE, 0, size, name));
}

namespace win32 {

namespace {

// The system's own answer about a section (ntdll's NtQuerySection, SectionBasicInformation),
// there on every Windows NT; looked up once.
struct SectionBasicInformation {
  void* baseAddress;
  ULONG allocationAttributes;
  LARGE_INTEGER maximumSize;
};
using QuerySectionFn = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);

QuerySectionFn QuerySectionEntry() {
  static const QuerySectionFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? reinterpret_cast<QuerySectionFn>(reinterpret_cast<void (*)()>(
                                  GetProcAddress(ntdll, "NtQuerySection")))
                            : nullptr;
  }();
  return fn;
}

}  // namespace

bool QuerySection(HANDLE section, uint64_t* size, bool* pagingFileCommitted) {
  const QuerySectionFn query = QuerySectionEntry();
  if (query == nullptr || section == nullptr) return false;
  SectionBasicInformation info = {};
  SIZE_T got = 0;
  if (query(section, 0, &info, sizeof(info), &got) < 0 || info.maximumSize.QuadPart < 0) {
    return false;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(info.maximumSize.QuadPart);
  if (pagingFileCommitted != nullptr) {
    const ULONG attrs = info.allocationAttributes;
    *pagingFileCommitted = (attrs & SEC_COMMIT) != 0 &&
                           (attrs & (SEC_FILE | SEC_RESERVE | SEC_IMAGE)) == 0;
  }
  return true;
}

}  // namespace win32

SectionHandle os::SectionOpen(uint32_t access, const char* name) {
  // SECTION_QUERY as well, so that what the section is can be asked (win32::QuerySection).
  return FromHandle<SectionObject>(OpenFileMappingA(access | SECTION_QUERY, TRUE, name));
}

void* os::SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped) {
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
    // The section's own size, where it is less than its whole pages: nothing past it is the
    // section's, whatever the page holds.
    uint64_t own = 0;
    if (win32::QuerySection(ToHandle(h), &own, nullptr) && own < bytes) {
      bytes = static_cast<uint32_t>(own);
    }
  }
  if (mapped != nullptr) *mapped = bytes;
  return view;
}

void os::SectionUnmap(void* view, uint32_t /*mapped*/) { UnmapViewOfFile(view); }

// A view stays whole for as long as it is mapped, whatever its other holders do: plain copies.
bool os::SectionRead(SectionHandle /*h*/, const void* view, uint32_t offset, void* dst,
                     uint32_t size) {
  CopyFrame(dst, static_cast<const char*>(view) + offset, size);
  return true;
}

bool os::SectionWrite(SectionHandle /*h*/, void* view, uint32_t offset, const void* src,
                      uint32_t size) {
  std::memcpy(static_cast<char*>(view) + offset, src, size);
  return true;
}

void os::SectionClose(SectionHandle h) { CloseHandle(ToHandle(h)); }

}  // namespace cmdp::platform
