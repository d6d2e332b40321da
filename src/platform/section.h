// Named shared-memory sections and their views.
//
// A section lives while a handle to it or a view of it is open in any process (on POSIX: the
// mapped shared-memory file is removed when its last holder lets go, as for events). Its size is
// fixed when it is first created; a later create of the same name opens it and keeps that size.
//
// Bytes another process can change are read and written through SectionRead and SectionWrite,
// never through the view's address. No holder can make a memory-backed section smaller, whatever
// it does to the files it can reach (Windows: by design; POSIX: its memory is sealed at its size),
// so the two are plain copies through the view and never fault. On POSIX a file-backed section's
// file can still be shrunk by anyone who opens its path: there the two go through the descriptor
// and fail instead.
#pragma once

#include <cstdint>

#include "platform/file.h"  // the backing file of a section

namespace cmdp::platform {

// Access masks, with the values Windows gives them.
inline constexpr uint32_t kSectionWrite = 0x0002;      // FILE_MAP_WRITE
inline constexpr uint32_t kSectionRead = 0x0004;       // FILE_MAP_READ
inline constexpr uint32_t kSectionAllAccess = 0xF001F; // FILE_MAP_ALL_ACCESS

struct SectionObject;
using SectionHandle = SectionObject*;  // null: no section

// Creates a read-write section of `size` bytes, backed by `file` or by memory when `file` is
// InvalidFile(), or opens the existing section of that name. Null on failure; a null or empty
// name makes a private section. On POSIX a file-backed section is reached by name only within the
// process that created it; another process is refused it (EACCES), since the way to its file
// would be a path recorded by a process it need not trust. The space is reserved at creation: on
// a full file system this fails (POSIX: errno ENOSPC) rather than at a later store.
SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size);
// Opens an existing section with the given access; null when none has that name.
SectionHandle SectionOpen(uint32_t access, const char* name);
// Maps `size` bytes from offset 0, or the whole section when `size` is 0. Null when `size` is more
// than the section holds, when `access` allows neither reading nor writing, or when the call
// fails. `*mapped` (optional) receives the bytes mapped, 0 on failure.
void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped);
void SectionUnmap(void* view, uint32_t mapped);
// Copy `size` bytes at `offset` of section `h` to `dst`, or from `src` into it. `view` is a view
// of `h` (mapped from offset 0, with kSectionWrite for a write) holding at least `offset + size`
// bytes, which the copy goes through (on POSIX, for a file-backed section, the section's
// descriptor instead); it takes no lock, so that copies of many sections at once never wait for
// each other. Nothing faults. A range beyond the section fails (EINVAL). On POSIX a read of bytes
// of a backing file that are no longer there (the file has shrunk) fails with errno EFAULT, and a
// write there grows the file again. Like any access through the view, a copy must not overlap the
// view's unmap or the handle's close.
bool SectionRead(SectionHandle h, const void* view, uint32_t offset, void* dst, uint32_t size);
bool SectionWrite(SectionHandle h, void* view, uint32_t offset, const void* src, uint32_t size);
void SectionClose(SectionHandle h);

}  // namespace cmdp::platform
