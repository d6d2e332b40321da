/*
 * Replaces the frame block by freeing the old one first, so the two never coexist.
 */
#include "controller/ktFrameBuffer.h"

#include <new>

namespace cmdp {

void ktFrameBuffer::Free() {
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

void ktFrameBuffer::Resize(uint32_t n) {
  if (n == size_) return;
  Free();
  if (n == 0) return;
  data_ = new (std::nothrow) uint8_t[n];
  // After a failure size_ stays 0, so the same `n` tries again.
  if (data_ != nullptr) size_ = n;
}

}  // namespace cmdp
