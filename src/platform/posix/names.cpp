// The object-name to shm-name rule of names.h.
#if defined(_WIN32)
#error "posix/names.cpp is for POSIX builds"
#endif

#include "platform/posix/names.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace cmdp::platform::posix {

namespace {
// '%' is not plain, so a literal one becomes "%25" and can't be mistaken for the start of an
// escape.
bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}
}  // namespace

bool MapObjectName(const char* name, std::string* shmName) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  out += kShmPrefix;
  for (const char* p = name; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (IsPlain(c)) {
      out += static_cast<char>(c);
    } else {
      // The byte 0xE9 gives indexes 14 and 9, so "%E9"; the unsigned cast above keeps such bytes
      // from indexing below the table.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    // Checked per byte, so an overlong name stops early with `*shmName` untouched.
    if (out.size() - 1 > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  *shmName = std::move(out);
  return true;
}

}  // namespace cmdp::platform::posix
