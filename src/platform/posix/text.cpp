// Text: wide strings are UTF-32 here and "ANSI" is UTF-8 whatever the locale says.
#if defined(_WIN32)
#error "posix/text.cpp is for POSIX builds"
#endif

#include "platform/text.h"

#include "platform/common/backend.h"

#include <cerrno>
#include <cstdint>

#include "platform/posix/utf8.h"

// Converts between UTF-32 wide strings and UTF-8 by bit arithmetic alone, with no shared state.
// The two directions treat bad input differently: encoding stops at the first value that is not a
// Unicode scalar and fails, while decoding puts U+FFFD in its place and carries on.
static_assert(sizeof(wchar_t) == 4, "wchar_t holds one Unicode scalar value on this platform");

namespace cmdp::platform {

bool os::WideToAnsi(const wchar_t* text, size_t len, std::string* out) {
  // Built locally, so `*out` is not touched when a later character fails.
  std::string s;
  s.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    // Unsigned, so a negative wchar_t becomes a huge value and fails the range check.
    auto c = static_cast<uint32_t>(text[i]);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      errno = EILSEQ;
      return false;
    }
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, gives E2 82 AC.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *out = std::move(s);
  return true;
}

namespace posix {

std::wstring Utf8ToWide(const char* text, size_t len) {
  std::wstring out;
  out.reserve(len);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    uint32_t c = p[i];
    size_t extra = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, min = 0x10000;
    } else {
      // A stray continuation byte or F8 to FF cannot start a sequence; skip just that one.
      out += L'\uFFFD';
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= extra && i + k < len && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    // `k <= extra` means the sequence was cut short; `min` rejects overlong forms, such as C0 80,
    // which decodes to 0. After E2 82 41, k is 2, so 41 is decoded afresh as 'A'.
    if (k <= extra || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += L'\uFFFD';
      i += k;  // the lead byte and the continuation bytes it did take
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += k;
  }
  return out;
}

}  // namespace posix
}  // namespace cmdp::platform
