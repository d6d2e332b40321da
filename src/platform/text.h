// Wide-to-ANSI conversion.
//
// "ANSI" is the system's ANSI code page on Windows (CP_ACP, no flags: characters it cannot hold
// become its default character) and UTF-8 on POSIX, whatever the locale (a wchar_t that is not a
// Unicode scalar value fails the conversion).
#pragma once

#include <cstddef>
#include <string>

namespace cmdp::platform {

// Converts `len` wide characters. False, with `out` empty, when the text cannot be converted.
bool WideToAnsi(const wchar_t* text, size_t len, std::string* out);

}  // namespace cmdp::platform
