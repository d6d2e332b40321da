// Named shared-memory sections and their views.
//
// A section lives while a handle to it or a view of it is open in any process (on POSIX: the
// mapped shared-memory file is removed when its last holder lets go, as for events). Its size is
// fixed when it is first created; a later create of the same name opens it and keeps that size.
#pragma once

#include <cstdint>

namespace cmdp::platform {

// Access masks, with the values Windows gives them.
inline constexpr uint32_t kSectionWrite = 0x0002;      // FILE_MAP_WRITE
inline constexpr uint32_t kSectionRead = 0x0004;       // FILE_MAP_READ
inline constexpr uint32_t kSectionAllAccess = 0xF001F; // FILE_MAP_ALL_ACCESS

struct SectionObject;
using SectionHandle = SectionObject*;  // null: no section

struct FileObject;
using FileHandle = FileObject*;
// The "no file" value of a backing file: the section lives in memory only.
// (Windows: INVALID_HANDLE_VALUE.)
FileHandle InvalidFile();

// Opens or creates a file for reading and writing, shared for both (OPEN_ALWAYS).
// InvalidFile() on failure.
FileHandle FileOpenAlways(const char* path);
void FileClose(FileHandle h);

// Creates a read-write section of `size` bytes, backed by `file` or by memory when `file` is
// InvalidFile(), or opens the existing section of that name. Null on failure; a null name makes
// a private section.
SectionHandle SectionCreate(FileHandle file, const char* name, uint32_t size);
// Opens an existing section with the given access; null when none has that name.
SectionHandle SectionOpen(uint32_t access, const char* name);
// Maps `size` bytes from offset 0, or the whole section when `size` is 0. Null when `size` is more
// than the section holds or the call fails. `*mapped` (optional) receives the bytes mapped.
void* SectionMap(SectionHandle h, uint32_t access, uint32_t size, uint32_t* mapped);
void SectionUnmap(void* view, uint32_t mapped);
void SectionClose(SectionHandle h);

}  // namespace cmdp::platform
