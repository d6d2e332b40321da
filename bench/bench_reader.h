// A lean reader of the picture ring: the controller's host channel, built and read the way the
// controller's worker does it (one frame per hold of the picture mutex, yield after a frame),
// without the per-pass look at whether the child lives and without callbacks. The reference for
// what the worker's own bookkeeping costs.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "channel/ktHostChannel.h"
#include "platform/process.h"

namespace cmdp::bench {

class LeanReader {
 public:
  LeanReader() = default;
  ~LeanReader() { Stop(); }
  LeanReader(const LeanReader&) = delete;
  LeanReader& operator=(const LeanReader&) = delete;

  // Launches the child, builds its channel, resumes it and starts reading.
  bool Start(const wchar_t* childPath);
  // Stops reading, terminates the child and closes the channel.
  void Stop();
  uint64_t Frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  void Loop();

  platform::LaunchedProcess child_;
  ktHostChannel channel_;
  std::vector<uint8_t> buffer_;
  std::atomic<bool> run_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace cmdp::bench
