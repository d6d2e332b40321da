#include "platform/copy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(__i386__)
#include <emmintrin.h>
#define CMDP_HAVE_SSE2_PATH 1
#endif

namespace cmdp::platform {

namespace {

#if defined(CMDP_HAVE_SSE2_PATH)
// An x86-64 processor always has SSE2; a 32-bit build may run on one without it.
bool HaveSse2() {
#if defined(__SSE2__)
  return true;
#else
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return have;
#endif
}

__attribute__((target("sse2"))) void StreamSse2(uint8_t* d, const uint8_t* s, size_t n) {
  // Up to the destination's first 16-byte boundary the plain way, then 64 bytes a step.
  size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  if (head > n) head = n;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  for (size_t blocks = n / 64; blocks != 0; --blocks) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    s += 64;
    d += 64;
  }
  // Streaming stores are weakly ordered: fence them before anything that publishes the block.
  _mm_sfence();
  std::memcpy(d, s, n % 64);
}
#endif

}  // namespace

void CopyStreaming(void* dst, const void* src, size_t n) {
  if (n == 0) return;
#if defined(CMDP_HAVE_SSE2_PATH)
  if (HaveSse2()) {
    StreamSse2(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

void CopyFrame(void* dst, const void* src, size_t n, size_t total) {
  if (total >= kStreamingCopyBytes) {
    CopyStreaming(dst, src, n);
  } else if (n != 0) {
    std::memcpy(dst, src, n);
  }
}

}  // namespace cmdp::platform
