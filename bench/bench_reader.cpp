#include "bench_reader.h"

#include <cstring>

#include "channel/ktChannel.h"
#include "platform/clock.h"
#include "platform/section.h"

namespace cmdp::bench {

namespace {
constexpr uint32_t kAccess = platform::kSectionRead | platform::kSectionWrite;
}

bool LeanReader::Start(const wchar_t* childPath) {
  if (!platform::ProcessLaunchSuspended(childPath, &child_)) return false;
  const uint32_t pid = child_.id;
  cmdEvent_.CreateNamedEvent(channel::CmdEventName(pid).c_str());
  cmdEvent_.Reset();
  cmdMutex_.CreateNamedMutex(channel::CmdMutexName(pid).c_str());
  cmdMemory_.Create(nullptr, channel::CmdMemoryName(pid).c_str(), channel::kCommandBlockSize);
  if (cmdMemory_.View() != nullptr) {
    auto* block = static_cast<channel::CommandBlock*>(cmdMemory_.View());
    block->hostPid = platform::CurrentProcessId();
  }
  picMutex_.CreateNamedMutex(channel::PicMutexName(pid).c_str());
  resEvent_.CreateNamedEvent(channel::ResEventName(pid).c_str());
  resEvent_.Reset();
  if (!platform::ProcessResume(child_.process)) return false;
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
    child_.process = nullptr;
  }
  picView_.Close();
  cmdMemory_.Close();
  cmdEvent_.Close();
  cmdMutex_.Close();
  picMutex_.Close();
  resEvent_.Close();
}

void LeanReader::Loop() {
  while (run_.load()) {
    bool delivered = false;
    if (!resEvent_.Wait(100)) continue;
    if (!picMutex_.Wait(10000)) {
      platform::SleepMs(30);
      continue;
    }
    if (picView_.View() == nullptr) {
      picView_.Open(kAccess, channel::PicMemoryName(child_.id, 0).c_str());
    }
    if (picView_.View() != nullptr && picView_.Size() >= channel::kPictureHeaderSize) {
      auto* h = static_cast<channel::PictureHeader*>(picView_.View());
      if (h->pendingCount > 0 && h->frameSize != 0 && h->slotCount != 0 &&
          channel::PictureBlockSize(h->frameSize, h->slotCount) <= picView_.Size()) {
        if (buffer_.size() != h->frameSize) buffer_.resize(h->frameSize);
        std::memcpy(buffer_.data(),
                    static_cast<uint8_t*>(picView_.View()) +
                        channel::SlotOffset(static_cast<uint32_t>(h->readIndex), h->frameSize),
                    h->frameSize);
        h->readIndex = (h->readIndex + 1) % static_cast<int32_t>(h->slotCount);
        h->pendingCount -= 1;
        frames_.fetch_add(1, std::memory_order_relaxed);
        delivered = true;
      }
      if (h->pendingCount == 0 && h->status == 0) resEvent_.Reset();
    }
    picMutex_.Release();
    if (delivered) {
      platform::YieldNow();
    } else {
      platform::SleepMs(30);
    }
  }
}

}  // namespace cmdp::bench
