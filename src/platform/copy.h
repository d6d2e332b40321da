// Copies of whole frames.
//
// A frame of a few megabytes is larger than the caches: a plain copy first reads each line of the
// destination it is about to overwrite. A streaming copy writes around the caches instead: it
// carried 1920x1080 RGBA frames from child to host a quarter to a half faster, and leaves the
// caches to the code that uses the frame. Smaller blocks are better copied through the caches, where their
// reader finds them: a ring of 2 MiB frames went from 20 000 to 8 000 frames a second streamed.
#pragma once

#include <cstddef>

namespace cmdp::platform {

// From this size on CopyFrame streams.
inline constexpr size_t kStreamingCopyBytes = 4u << 20;

// memcpy(dst, src, n), with streaming stores where the processor has them (SSE2). The blocks must
// not overlap. Every store is complete, for every thread and process, when it returns.
void CopyStreaming(void* dst, const void* src, size_t n);

// CopyStreaming for `total` of kStreamingCopyBytes and more, memcpy below: `total` is the size of
// the whole frame, of which this call copies `n` bytes (a frame copied in steps), or `n` itself.
void CopyFrame(void* dst, const void* src, size_t n, size_t total);
inline void CopyFrame(void* dst, const void* src, size_t n) { CopyFrame(dst, src, n, n); }

}  // namespace cmdp::platform
