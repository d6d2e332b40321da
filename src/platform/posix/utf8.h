// UTF-8 from and to wchar_t (UTF-32 on POSIX), independent of the locale.
#pragma once

#if defined(_WIN32)
#error "posix/utf8.h is for POSIX builds"
#endif

#include <cstddef>
#include <string>

namespace cmdp::platform::posix {

// Bytes that are not well-formed UTF-8 become U+FFFD each, so no name is ever lost.
std::wstring Utf8ToWide(const char* text, size_t len);

}  // namespace cmdp::platform::posix
