// The channel worker: launches one child, builds its channel, reads its picture block (frames,
// status, progress) until told to stop or the child leaves or vanishes, then takes its part of the
// channel down.
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "channel/ktChannel.h"
#include "channel/ktHelpers.h"
#include "controller/ktCmdProcessImpl.h"
#include "controller/ktRing.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/section.h"

namespace cmdp {

namespace {

constexpr uint32_t kPicAccess = platform::kSectionRead | platform::kSectionWrite;
constexpr uint32_t kResEventStepMs = 100;
constexpr uint32_t kPicMutexLimitMs = 10000;
constexpr uint32_t kCmdMutexLimitMs = 10000;
constexpr uint32_t kIdleSleepMs = 30;
constexpr int32_t kReadyAfterMs = 1000;
constexpr uint32_t kProgressEveryMs = 500;

}  // namespace

bool ktCmdProcessImpl::ReadPictureHeader(channel::PictureHeader* out) const {
  // One copy of the whole header: what is checked is what is used, whatever the child writes
  // meanwhile.
  return picView.Size() >= channel::kPictureHeaderSize &&
         picView.Read(0, out, channel::kPictureHeaderSize);
}

bool ktCmdProcessImpl::WritePictureWord(size_t offset, int32_t value) {
  return picView.Write(static_cast<uint32_t>(offset), &value, sizeof(value));
}

uint32_t ktCmdProcessImpl::WorkerThreadMain(void* controller) {
  return static_cast<uint32_t>(static_cast<ktCmdProcessImpl*>(controller)->WorkerMain());
}

void ktCmdProcessImpl::RemapPictureView(uint32_t generation) {
  if (generation == picGeneration.load()) return;
  picGeneration.store(generation);
  picView.Open(kPicAccess, channel::PicMemoryName(childPid.load(), generation).c_str());
}

bool ktCmdProcessImpl::DeliverFrame(channel::PictureHeader* header) {
  const RingWords words{header->frameSize, header->slotCount, header->readIndex,
                        header->pendingCount};
  RingSlot slot;
  // A header that does not fit the section actually mapped delivers nothing and consumes
  // nothing; the ring stays as the child left it.
  if (NextRingSlot(words, picView.Size(), &slot) != RingVerdict::kFrame) return false;
  if (frameBuffer.Size() != slot.size) frameBuffer.Resize(slot.size);
  // A buffer that cannot be allocated drops this frame: it is consumed, the callback is skipped.
  const bool haveBuffer = frameBuffer.Size() == slot.size;
  // A slot the section no longer holds (the child shrank it) is neither delivered nor consumed.
  if (haveBuffer &&
      !picView.Read(static_cast<uint32_t>(slot.offset), frameBuffer.Data(), slot.size)) {
    return false;
  }
  // readIndex, the word after it as it was read, and pendingCount, in one store.
  const int32_t ring[3] = {slot.nextReadIndex, header->reserved3, slot.nextPendingCount};
  if (!picView.Write(offsetof(channel::PictureHeader, readIndex), ring, sizeof(ring))) return false;
  header->readIndex = slot.nextReadIndex;
  header->pendingCount = slot.nextPendingCount;
  if (!haveBuffer) return true;
  FrameCallback cb = frameCallback.load();
  if (cb != nullptr) {
    const FrameDelivery delivering(this, slot.size);
    cb(frameBuffer.Data(), header->frameArg1, header->frameArg2, header->progress);
  }
  return true;
}

void ktCmdProcessImpl::ReportProgress(const channel::PictureHeader& header) {
  progress.store(header.progress);
  uint32_t now = GetTickCount();
  StatusCallback cb = statusCallback.load();
  if (cb != nullptr && TicksSinceUnsigned(lastStatusTick.load(), now) >= kProgressEveryMs) {
    cb(progress.load());
    lastStatusTick.store(now);
  }
}

int32_t ktCmdProcessImpl::WorkerMain() {
  // Launch.
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(pathLock);
    path = childPath;
  }
  platform::LaunchedProcess launched;
  if (!platform::ProcessLaunchSuspended(path.c_str(), &launched)) {
    launchFailures.fetch_add(1);
    return -1;
  }
  launchFailures.store(0);
  platform::ProcessHandle previous = nullptr;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> hold(childLock);
    previous = childProcess;
    childProcess = launched.process;
    childPid.store(launched.id);
    id = ++childId;
    childKilled = false;
  }
  // The previous child's id is no longer in `childPid`, so nothing can reach it any more.
  if (previous != nullptr) platform::ProcessClose(previous);
  const uint32_t pid = launched.id;

  // Channel. Commands on other threads may be using the objects about to be replaced.
  {
    std::unique_lock<std::shared_mutex> channel(channelLock);
    cmdEvent.CreateNamedEvent(channel::CmdEventName(pid).c_str());
    cmdEvent.Reset();
    cmdMutex.CreateNamedMutex(channel::CmdMutexName(pid).c_str());
    cmdMemory.Create(nullptr, channel::CmdMemoryName(pid).c_str(), channel::kCommandBlockSize);
    // Zero in the first four words, then the host's id (the child may already hold the block,
    // so it is written as any other block the child can change).
    const uint32_t zeros[4] = {0, 0, 0, 0};
    const uint32_t hostPid = platform::CurrentProcessId();
    if (cmdMemory.Write(0, zeros, sizeof(zeros))) {
      cmdMemory.Write(offsetof(channel::CommandBlock, hostPid), &hostPid, sizeof(hostPid));
    }
    picMutex.CreateNamedMutex(channel::PicMutexName(pid).c_str());
    resEvent.CreateNamedEvent(channel::ResEventName(pid).c_str());
    resEvent.Reset();
    picView.Close();
    channelId.store(id);
  }
  {
    std::lock_guard<std::mutex> hold(childLock);
    if (childProcess == launched.process) platform::ProcessResume(childProcess);
  }
  const uint32_t startTick = GetTickCount();
  lastStatusTick.store(GetTickCount());

  // Loop.
  bool leaving = false;  // the child reported CHILD_EXIT
  while (runFlag.load() != 0) {
    bool delivered = false;
    if (TicksSinceSigned(startTick, GetTickCount()) > kReadyAfterMs) {
      // A child that KillChild has terminated is not up, however old: it is neither reported
      // ready nor counted as started, and this pass or the next finds it gone.
      if (started.load() == 0 && !ChildKilled()) {
        StatusCallback cb = statusCallback.load();
        if (cb != nullptr) cb(STATUS_READY);
        std::lock_guard<std::mutex> hold(childLock);
        if (!childKilled && started.exchange(1) == 0) readyCount.fetch_add(1);
      }
      if (ChildModuleName(childPid.load()) == L"unknown") {
        StatusCallback cb = statusCallback.load();
        if (cb != nullptr && !closing.load()) cb(STATUS_LOST);
        break;
      }
    }
    if (!resEvent.Wait(kResEventStepMs)) continue;
    if (!TakeChildMutex(picMutex, kPicMutexLimitMs)) {
      platform::SleepMs(kIdleSleepMs);
      continue;
    }
    channel::PictureHeader header;
    if (picView.View() == nullptr) {
      picView.Open(kPicAccess, channel::PicMemoryName(pid, picGeneration.load()).c_str());
      if (!ReadPictureHeader(&header)) {
        picMutex.Release();
        continue;
      }
    } else if (!ReadPictureHeader(&header)) {
      // A view whose header can no longer be read: the child shrank its section. Let it go (the
      // next pass opens the name again) and pause rather than spin on the result event.
      picView.Close();
      picMutex.Release();
      platform::SleepMs(kIdleSleepMs);
      continue;
    }
    if (header.generation != picGeneration.load()) {
      RemapPictureView(header.generation);
      if (!ReadPictureHeader(&header)) {
        // The child announced a section that cannot be mapped (yet): look again after a pause
        // rather than spin on the result event it has set.
        picMutex.Release();
        platform::SleepMs(kIdleSleepMs);
        continue;
      }
    }
    if (header.status == channel::CHILD_EXIT) {
      picMutex.Release();
      leaving = true;
      break;
    }
    if (header.status == channel::CHILD_FINISHED) {
      StatusCallback cb = statusCallback.load();
      if (cb != nullptr && !stopping.load()) cb(STATUS_FINISHED);
      progress.store(0);
      if (WritePictureWord(offsetof(channel::PictureHeader, progress), 0)) header.progress = 0;
      if (WritePictureWord(offsetof(channel::PictureHeader, status), 0)) header.status = 0;
    }
    if (header.pendingCount > 0) delivered = DeliverFrame(&header);
    ReportProgress(header);
    // The copy is the header as it stands: only the host writes it while holding the mutex. (A
    // command issued from a callback may have cleared an acknowledgement meanwhile; the copy then
    // keeps the event set for one more pass, which is harmless.)
    if (header.pendingCount == 0 && header.status == 0) resEvent.Reset();
    picMutex.Release();
    platform::SleepMs(delivered ? 0 : kIdleSleepMs);
  }

  // A child that said it is leaving and does not is ended here, not left running beside the next.
  if (leaving) EndLeavingChild(launched.process);

  // Teardown. The child is neither told nor terminated (a leaving one was seen to above); the
  // event and mutex handles stay until the next launch re-creates them or the controller goes.
  // When the controller is closing, the two sections are left to the destructor, which closes
  // them once it has terminated the child: the last holder to let go takes a section away (on
  // POSIX its file stays until then), and a terminated child never lets go itself.
  if (!closing.load()) {
    if (TakeChildMutex(picMutex, kPicMutexLimitMs)) {
      picView.Close();
      picMutex.Release();
    }
    if (TakeChildMutex(cmdMutex, kCmdMutexLimitMs)) {
      cmdMemory.Close();
      cmdMutex.Release();
    }
  }
  picGeneration.store(0);
  state.store(STATE_IDLE);
  started.store(0);
  return 0;
}

}  // namespace cmdp
