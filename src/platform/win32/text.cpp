// Wide-to-ANSI conversion in the system's code page.
#if !defined(_WIN32)
#error "win32/text.cpp is for Windows builds"
#endif

#include "platform/text.h"

#include "platform/common/backend.h"

#include <windows.h>

#include <climits>

namespace cmdp::platform {

bool os::WideToAnsi(const wchar_t* text, size_t len, std::string* out) {
  if (len > static_cast<size_t>(INT_MAX)) return false;
  const int wlen = static_cast<int>(len);
  // Ask for the byte count first, then convert into exactly that many bytes.
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, wlen, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out->assign(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, wlen, &(*out)[0], bytes, nullptr, nullptr) != bytes) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace cmdp::platform
