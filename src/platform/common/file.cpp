// Files above the backends: a path that names nothing, and the "no file" value, once.
#include "platform/file.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Named;
using common::Refuse;

bool PathExists(const char* path) { return Named(path) ? os::PathExists(path) : Refuse(false); }

FileHandle FileOpenAlways(const char* path) {
  return Named(path) ? os::FileOpenAlways(path) : Refuse(InvalidFile());
}

void FileClose(FileHandle h) {
  if (h != nullptr && h != InvalidFile()) os::FileClose(h);
}

}  // namespace cmdp::platform
