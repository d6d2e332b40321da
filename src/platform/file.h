// Files: whether a path exists, and the backing file a section can be made over.
#pragma once

namespace cmdp::platform {

// True when a file or directory of that name exists (_access(path, 0) == 0).
bool PathExists(const char* path);
// True when `path` names a file this process may execute (POSIX: a regular file with the execute
// right for us; Windows: an existing file that is not a directory, since there only the launch
// can tell a program from any other file).
bool PathIsExecutable(const char* path);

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
