// Whether a path exists, and the files sections are made over.
#if !defined(_WIN32)
#error "win32/file.cpp is for Windows builds"
#endif

#include "platform/file.h"

#include "platform/common/backend.h"

#include <io.h>

#include "platform/win32/win32_wait.h"

namespace cmdp::platform {

using win32::FromHandle;
using win32::ToHandle;

bool os::PathExists(const char* path) { return _access(path, 0) == 0; }

FileHandle InvalidFile() { return FromHandle<FileObject>(INVALID_HANDLE_VALUE); }

FileHandle os::FileOpenAlways(const char* path) {
  // CreateFileA fails with INVALID_HANDLE_VALUE, which is InvalidFile() already.
  return FromHandle<FileObject>(CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void os::FileClose(FileHandle h) { CloseHandle(ToHandle(h)); }

}  // namespace cmdp::platform
