// Files: whether a path exists, and the backing file a section can be made over.
#pragma once

namespace cmdp::platform {

// True when a file or directory of that name exists (_access(path, 0) == 0).
bool PathExists(const char* path);

struct FileObject;
using FileHandle = FileObject*;
// The "no file" value of a backing file: the section lives in memory only.
// (Windows: INVALID_HANDLE_VALUE.)
FileHandle InvalidFile();

// Opens or creates a file for reading and writing, shared for both (OPEN_ALWAYS).
// InvalidFile() on failure.
FileHandle FileOpenAlways(const char* path);
void FileClose(FileHandle h);

}  // namespace cmdp::platform
