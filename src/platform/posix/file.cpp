// Whether a path exists. The backing files of sections are opened beside the sections that use
// them (posix/section.cpp), which reach into their descriptors.
#if defined(_WIN32)
#error "posix/file.cpp is for POSIX builds"
#endif

#include "platform/file.h"

#include "platform/common/backend.h"

#include <unistd.h>

namespace cmdp::platform {

bool os::PathExists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace cmdp::platform
