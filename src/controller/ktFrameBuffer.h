// ktFrameBuffer: the block that receives each frame before the frame callback sees it.
#pragma once

#include <cstdint>

namespace cmdp {

class ktFrameBuffer {
 public:
  ktFrameBuffer() = default;
  ~ktFrameBuffer() { Free(); }
  ktFrameBuffer(const ktFrameBuffer&) = delete;
  ktFrameBuffer& operator=(const ktFrameBuffer&) = delete;

  // Nothing happens when `n` equals the size. Otherwise the old block is freed and, when `n` is
  // not 0, a new block of `n` bytes is allocated; contents do not survive. When the allocation
  // fails the buffer is left empty (data null, size 0).
  void Resize(uint32_t n);
  uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }

 private:
  void Free();
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

}  // namespace cmdp
