// The controller's ANSI conversion of wide names and paths, and arithmetic on wrapping ticks
// (platform::TickCount()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/text.h"

namespace cmdp {

// Converts `len` wide characters to the system's ANSI form (UTF-8 on POSIX). An input that needs
// no bytes gives the empty string. `ok` (optional) is false when the text cannot be converted;
// the result is then empty.
inline std::string ToAnsi(const wchar_t* text, size_t len, bool* ok = nullptr) {
  std::string out;
  bool converted = len == 0 || platform::WideToAnsi(text, len, &out);
  if (!converted) out.clear();
  if (ok != nullptr) *ok = converted;
  return out;
}
inline std::string ToAnsi(const std::wstring& text, bool* ok = nullptr) {
  return ToAnsi(text.data(), text.size(), ok);
}

// Elapsed time between two ticks, the wrapped 32-bit difference, read as signed or unsigned.
inline int32_t TicksSinceSigned(uint32_t then, uint32_t now) {
  return static_cast<int32_t>(now - then);
}
inline uint32_t TicksSinceUnsigned(uint32_t then, uint32_t now) { return now - then; }

}  // namespace cmdp
