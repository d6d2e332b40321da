#include "bench_reader.h"

#include "channel/ktChannel.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace cmdp::bench {

bool LeanReader::Start(const wchar_t* childPath) {
  if (!platform::ProcessLaunchSuspended(childPath, &child_)) return false;
  channel_.Build(platform::LinkForChild(child_), platform::CurrentProcessId());
  if (!platform::ProcessResume(child_.process) || !channel_.Hand()) return false;
  run_.store(true);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void LeanReader::Stop() {
  run_.store(false);
  if (thread_.joinable()) thread_.join();
  if (child_.process != nullptr) {
    platform::ProcessTerminate(child_.process, 1);
    platform::ProcessWait(child_.process, 2000, nullptr);
    platform::ProcessClose(child_.process);
    // Nulling the handle lets the destructor call Stop again without ending the child twice.
    child_.process = nullptr;
  }
  channel_.Close();
}

void LeanReader::Loop() {
  while (run_.load()) {
    bool delivered = false;
    if (!channel_.WaitForResult(100)) continue;
    if (!channel_.TakePicture(10000)) {
      platform::SleepMs(30);
      continue;
    }
    channel::PictureHeader h;
    if (channel_.Look(&h) == ktHostChannel::LookResult::kHeader) {
      delivered = channel_.TakeFrame(&h, [this](uint32_t size) {
        if (buffer_.size() != size) buffer_.resize(size);
        return buffer_.data();
      });
      if (delivered) frames_.fetch_add(1, std::memory_order_relaxed);
      channel_.EndPass(h);
    }
    channel_.ReleasePicture();
    if (delivered) {
      platform::YieldNow();
    } else {
      platform::SleepMs(30);
    }
  }
}

}  // namespace cmdp::bench
