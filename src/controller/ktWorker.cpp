// The channel worker: launches one child, builds its channel, reads its picture block (frames,
// status, progress) until told to stop or the child leaves or vanishes, then takes its part of the
// channel down.
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "channel/ktChannel.h"
#include "controller/ktAnsiTicks.h"
#include "controller/ktCmdProcessImpl.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace cmdp {

namespace {

constexpr uint32_t kResEventStepMs = 100;
constexpr uint32_t kPicMutexLimitMs = 10000;
constexpr uint32_t kSectionMutexLimitMs = 10000;  // teardown, for each of the two
constexpr uint32_t kIdleSleepMs = 30;
constexpr int32_t kReadyAfterMs = CHILD_UP_AFTER_MS;
constexpr uint32_t kProgressEveryMs = 500;
// Frames this large are copied out of their slot with the picture mutex let go.
constexpr uint32_t kReadUnlockedBytes = 64 * 1024;

// The controller this thread works for, on a worker thread.
thread_local ktCmdProcessImpl* workerController = nullptr;
// True on a worker thread while it hands the status callback a progress value, not an event.
thread_local bool reportingProgress = false;

}  // namespace

uint32_t ktCmdProcessImpl::WorkerThreadMain(void* controller) {
  auto* self = static_cast<ktCmdProcessImpl*>(controller);
  workerController = self;
  const int32_t result = self->WorkerMain();
  // The thread is about to end: a waiter that finds it still running looks again in a moment.
  self->Wake();
  return static_cast<uint32_t>(result);
}

ktCmdProcessImpl* ktCmdProcessImpl::OnWorkerThread() { return workerController; }

bool ktCmdProcessImpl::ReportingProgress() { return reportingProgress; }

bool ktCmdProcessImpl::DeliverFrame(channel::PictureHeader* header) {
  // A buffer that cannot be allocated drops the frame: it is consumed, the callback is skipped.
  bool haveBuffer = false;
  const bool taken = hostChannel.TakeFrame(header, [this, &haveBuffer](uint32_t size) -> void* {
    if (frameBuffer.Size() != size) frameBuffer.Resize(size);
    haveBuffer = frameBuffer.Size() == size;
    return haveBuffer ? frameBuffer.Data() : nullptr;
  });
  if (!taken || !haveBuffer) return taken;
  FrameCallback cb = frameCallback.load();
  if (cb != nullptr) {
    const FrameDelivery delivering(this, frameBuffer.Size());
    cb(frameBuffer.Data(), header->frameArg1, header->frameArg2, header->progress);
  }
  return true;
}

bool ktCmdProcessImpl::ReadHeld(const ktHostChannel::HeldFrame& held) {
  const uint32_t size = held.slot.size;
  if (frameBuffer.Size() != size) frameBuffer.Resize(size);
  // A buffer that cannot be allocated drops the frame: it is consumed, the callback is skipped.
  if (frameBuffer.Size() != size) return true;
  return hostChannel.CopyHeld(held, frameBuffer.Data());
}

void ktCmdProcessImpl::HandHeldOver(const ktHostChannel::HeldFrame& held,
                                    const channel::PictureHeader& header, bool inPlace) {
  FrameCallback cb = frameCallback.load();
  if (cb == nullptr) return;
  const void* bytes = nullptr;
  if (inPlace) {
    bytes = hostChannel.HeldBytes(held);
  } else if (frameBuffer.Size() == held.slot.size) {
    bytes = frameBuffer.Data();
  }
  if (bytes == nullptr) return;
  const FrameDelivery delivering(this, held.slot.size, inPlace);
  cb(bytes, header.frameArg1, header.frameArg2, header.progress);
}

void ktCmdProcessImpl::ReportProgress(const channel::PictureHeader& header) {
  progress.store(header.progress);
  uint32_t now = platform::TickCount();
  StatusCallback cb = statusCallback.load();
  if (cb != nullptr && TicksSinceUnsigned(lastStatusTick.load(), now) >= kProgressEveryMs) {
    reportingProgress = true;
    cb(progress.load());
    reportingProgress = false;
    lastStatusTick.store(now);
  }
}

int32_t ktCmdProcessImpl::WorkerMain() {
  platform::LaunchedProcess launched;
  uint32_t launch = 0;
  if (!LaunchChild(&launched, &launch)) return -1;
  if (!BuildChannel(launched, launch)) return -1;
  const bool leaving = RunPasses();
  TearDown(launched.process, leaving);
  return 0;
}

bool ktCmdProcessImpl::LaunchChild(platform::LaunchedProcess* launched, uint32_t* launch) {
  std::wstring path;
  platform::SandboxSpec spec;
  {
    std::lock_guard<std::mutex> hold(pathLock);
    path = childPath;
    spec = sandbox;
  }
  platform::SandboxResult got;
  const bool launchedOk = platform::ProcessLaunchSandboxed(path.c_str(), spec, launched, &got);
  sandboxLayers.store(got.layers);
  sandboxRefused.store(got.refused);
  if (!launchedOk) {
    launchFailures.fetch_add(1);
    Wake();
    return false;
  }
  platform::ProcessHandle previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(childLock);
    previous = childProcess;
    childProcess = launched->process;
    childPid.store(launched->id);
    *launch = ++childId;
    childKilled = false;
  }
  // The previous child's id is no longer in `childPid`, so nothing can reach it any more.
  if (previous != nullptr) platform::ProcessClose(previous);
  return true;
}

bool ktCmdProcessImpl::BuildChannel(const platform::LaunchedProcess& launched, uint32_t launch) {
  // Commands on other threads may be using the objects about to be replaced.
  // Every object is new and made for this child alone; it reaches them only through the link.
  bool refused = false;
  {
    std::unique_lock<std::shared_mutex> channel(channelLock);
    hostChannel.Build(platform::LinkForChild(launched), platform::CurrentProcessId());
    refused = hostChannel.Refused();
    if (refused) hostChannel.Close();
    channelId.store(launch);
  }
  if (refused) {
    // Someone else made one of this child's objects first: whatever it is, it is theirs to read,
    // set or hold. The child never runs; the next one has another id and other names.
    KillChild();
    const int32_t run = refusedInARow.fetch_add(1) + 1;
    if (run >= kRefusedChannelsRelaunchedAtOnce) launchFailures.fetch_add(1);
    if (run == kRefusedChannelsRelaunchedAtOnce) {
      StatusCallback cb = statusCallback.load();
      if (cb != nullptr && !closing.load()) cb(STATUS_LOST);
    }
    return false;
  }
  refusedInARow.store(0);
  launchFailures.store(0);
  bool resumed = false;
  {
    std::lock_guard<std::mutex> hold(childLock);
    if (childProcess == launched.process) resumed = platform::ProcessResume(childProcess);
  }
  // Only this worker replaces the link, so it needs no lock; the child reads its resume first.
  if (resumed) hostChannel.Hand();
  return true;
}

void ktCmdProcessImpl::IdlePause(uint32_t ms) {
  const uint32_t seen = WakeCount();
  if (runFlag.load() != 0) WaitForWake(seen, ms);
}

bool ktCmdProcessImpl::RunPasses() {
  const uint32_t startTick = platform::TickCount();
  lastStatusTick.store(platform::TickCount());
  bool leaving = false;  // the child reported CHILD_EXIT
  // The frame of the pass before, read and delivered with the picture mutex let go: its slot
  // still counts as pending, so the child writes around it, and this pass hands it back first.
  ktHostChannel::HeldFrame held;
  channel::PictureHeader heldHeader{};  // the header of the pass that picked it
  bool heldInPlace = false;              // delivered in place (SetFrameInPlace), not copied
  bool morePending = false;              // the last pass left frames in the ring
  while (runFlag.load() != 0) {
    bool delivered = false;
    if (TicksSinceSigned(startTick, platform::TickCount()) > kReadyAfterMs) {
      // A child that KillChild has terminated is not up, however old: it is neither reported
      // ready nor counted as started, and this pass or the next finds it gone.
      if (started.load() == 0 && !ChildKilled()) {
        StatusCallback cb = statusCallback.load();
        if (cb != nullptr) cb(STATUS_READY);
        {
          std::lock_guard<std::mutex> hold(childLock);
          if (!childKilled && started.exchange(1) == 0) readyCount.fetch_add(1);
        }
        Wake();
      }
      if (ChildGone()) {
        StatusCallback cb = statusCallback.load();
        if (cb != nullptr && !closing.load()) cb(STATUS_LOST);
        break;
      }
    }
    // A pass that holds a frame goes straight to the mutex: the result event stays set while a
    // frame is pending, and that frame is. So does one whose last look left frames pending.
    if (!held.held && !morePending &&
        (!hostChannel.WaitForResult(kResEventStepMs) || runFlag.load() == 0)) {
      continue;
    }
    morePending = false;
    if (!hostChannel.TakePicture(kPicMutexLimitMs)) {
      IdlePause(kIdleSleepMs);
      continue;
    }
    if (held.held) {
      // The frame read without the mutex last pass: a copy is handed to the frame callback here,
      // under the mutex like every other; then its slot goes back, into the section it was read
      // from (nothing has replaced the view since).
      if (!heldInPlace) HandHeldOver(held, heldHeader, false);
      hostChannel.HandBack(&held);
      delivered = true;
    }
    channel::PictureHeader header;
    const ktHostChannel::LookResult look = hostChannel.Look(&header);
    if (look != ktHostChannel::LookResult::kHeader) {
      hostChannel.ReleasePicture();
      // A child that asks the host to map more than it ever maps is replaced; the next pass past
      // its first second finds it gone.
      if (look == ktHostChannel::LookResult::kRefused) {
        KillChild();
        continue;
      }
      // A view whose header can no longer be read (the child shrank its section) is let go, and
      // a section the child announced may not be mappable yet, or never: either way, pause
      // rather than spin on the result event it has set.
      IdlePause(kIdleSleepMs);
      continue;
    }
    if (header.status == channel::CHILD_EXIT) {
      hostChannel.ReleasePicture();
      leaving = true;
      break;
    }
    if (header.status == channel::CHILD_FINISHED) {
      StatusCallback cb = statusCallback.load();
      if (cb != nullptr && !stopping.load()) cb(STATUS_FINISHED);
      progress.store(0);
      if (hostChannel.WriteWord(offsetof(channel::PictureHeader, progress), 0)) header.progress = 0;
      if (hostChannel.WriteWord(offsetof(channel::PictureHeader, status), 0)) header.status = 0;
    }
    // Large frames, and every frame delivered in place, are read with the mutex let go (the
    // child goes on writing the other slots meanwhile); smaller ones are copied here, where one
    // hold of the mutex does it all.
    bool picked = false;
    if (header.pendingCount > 0) {
      const bool inPlace = frameInPlace.load();
      if ((inPlace || header.frameSize >= kReadUnlockedBytes) &&
          hostChannel.PickFrame(header, &held)) {
        picked = true;
        heldInPlace = inPlace;
        heldHeader = header;
      } else {
        delivered = DeliverFrame(&header) || delivered;
      }
    }
    ReportProgress(header);
    // (A command issued from a callback may have cleared an acknowledgement meanwhile; the copy
    // then keeps the event set for one more pass, which is harmless.)
    hostChannel.EndPass(header);
    morePending = !picked && header.pendingCount > 0;
    hostChannel.ReleasePicture();
    if (picked) {
      // In place, the frame callback is called here, without the mutex: the child can
      // acknowledge a command meanwhile, and writes every slot but this one.
      const bool read = heldInPlace || ReadHeld(held);
      if (heldInPlace && read) HandHeldOver(held, heldHeader, true);
      if (read) {
        delivered = true;
      } else {
        // A slot that could not be read is neither delivered nor consumed.
        hostChannel.LetGo(&held);
      }
    }
    if (!delivered) {
      IdlePause(kIdleSleepMs);
    } else if (!held.held) {
      platform::SleepMs(0);
    }
  }

  // A frame still held goes with the child's channel: nothing reads it any more.
  hostChannel.LetGo(&held);
  return leaving;
}

void ktCmdProcessImpl::TearDown(platform::ProcessHandle child, bool leaving) {
  // A child that said it is leaving and does not is ended here, not left running beside the next.
  if (leaving) EndLeavingChild(child);

  // The child is neither told nor terminated (a leaving one was seen to above); the
  // event and mutex handles stay until the next launch re-creates them or the controller goes.
  // When the controller is closing, the two sections are left to the destructor, which closes
  // them once it has terminated the child: the last holder to let go takes a section away (on
  // POSIX its file stays until then), and a terminated child never lets go itself.
  if (!closing.load()) {
    hostChannel.CloseSections(kSectionMutexLimitMs);
  }
  hostChannel.ResetGeneration();
  state.store(STATE_IDLE);
  started.store(0);
}

}  // namespace cmdp
