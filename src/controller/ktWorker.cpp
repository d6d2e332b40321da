// The channel worker: launches one child, builds its channel, reads its picture block (frames,
// status, progress) until told to stop or the child leaves or vanishes, then takes its part of the
// channel down.
#include "controller/ktWorker.h"

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "channel/ktChannel.h"
#include "controller/ktAnsiTicks.h"
#include "controller/ktCmdProcessImpl.h"
#include "controller/ktThreads.h"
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
// How often a wait for a leaving child looks at `runFlag` and `closing`.
constexpr uint32_t kLeavingStepMs = 50;

// The controller this thread works for, on a worker thread.
thread_local ktCmdProcessImpl* workerController = nullptr;
// True on a worker thread while it hands the status callback a progress value, not an event.
thread_local bool reportingProgress = false;

}  // namespace

// What a worker thread is started with: its worker, and the settings of the launch it makes.
struct ktWorker::Launch {
  ktWorker* worker;
  ktLaunchSpec spec;
};

ktWorker::ktWorker(ktCmdProcessImpl& owner)
    : owner_(owner),
      channel_(owner.channel),
      hostChannel(owner.channel.hostChannel) {}

bool ktWorker::RunningLocked() {
  if (thread_ == nullptr) return false;
  if (!ThreadEnded(thread_)) return true;
  platform::ThreadClose(thread_);
  thread_ = nullptr;
  return false;
}

bool ktWorker::Running() {
  platform::RecursiveMutexLock hold(lock_);
  return RunningLocked();
}

bool ktWorker::IsCurrent() {
  platform::RecursiveMutexLock hold(lock_);
  return platform::ThreadIsCurrent(thread_);
}

bool ktWorker::Start(ktLaunchSpec spec) {
  // Held from the liveness test to the store of the new handle, so that two callers (the
  // watchdog and the host) never both create a worker.
  platform::RecursiveMutexLock hold(lock_);
  if (RunningLocked()) return false;
  runFlag.store(1);
  owner_.slot.MarkDown();
  auto* launch = new (std::nothrow) Launch{this, std::move(spec)};
  if (launch == nullptr) return false;
  thread_ = LaunchThread(&ktWorker::WorkerThreadMain, launch);
  if (thread_ == nullptr) {
    delete launch;
    return false;
  }
  return true;
}

void ktWorker::Join() {
  for (;;) {
    platform::ThreadHandle h = nullptr;
    {
      platform::RecursiveMutexLock hold(lock_);
      h = thread_;
      if (h == nullptr) break;
      if (ThreadEnded(h)) {
        platform::ThreadClose(h);
        thread_ = nullptr;
        break;
      }
    }
    // The thread itself is waited for, not the worker's wake-up: that comes just before the
    // thread ends, and under Wine a thread takes a while to end after it, so a look after the
    // wake-up would find it still running and wait out a whole step. Only the destructor closes
    // or replaces the handle now (the watchdog has ended, and the host calls nothing else).
    platform::ThreadWait(h, 100);
  }
}

uint32_t ktWorker::WorkerThreadMain(void* arg) {
  auto* launch = static_cast<Launch*>(arg);
  ktWorker* self = launch->worker;
  workerController = &self->owner_;
  const int32_t result = self->WorkerMain(launch->spec);
  delete launch;
  // The thread is about to end: a waiter that finds it still running looks again in a moment.
  self->Wake();
  return static_cast<uint32_t>(result);
}

ktCmdProcessImpl* ktWorker::OnWorkerThread() { return workerController; }

bool ktWorker::ReportingProgress() { return reportingProgress; }

uint32_t ktWorker::WakeCount() { return owner_.wake.Count(); }

void ktWorker::WaitForWake(uint32_t seen, uint32_t ms) { owner_.wake.Wait(seen, ms); }

void ktWorker::Wake() { owner_.wake.Signal(); }

bool ktWorker::ChildGone() { return owner_.slot.Gone(); }

bool ktWorker::ChildKilled() { return owner_.slot.Killed(); }

void ktWorker::KillChild() { owner_.slot.Kill(); }

bool ktWorker::DeliverFrame(channel::PictureHeader* header) {
  // A buffer that cannot be allocated drops the frame: it is consumed, the callback is skipped.
  bool haveBuffer = false;
  const bool taken = hostChannel.TakeFrame(header, [this, &haveBuffer](uint32_t size) -> void* {
    if (frameBuffer.Size() != size) frameBuffer.Resize(size);
    haveBuffer = frameBuffer.Size() == size;
    return haveBuffer ? frameBuffer.Data() : nullptr;
  });
  if (!taken || !haveBuffer) return taken;
  FrameCallback cb = owner_.frameCallback.load();
  if (cb != nullptr) {
    const FrameDelivery delivering(&owner_, frameBuffer.Size());
    cb(frameBuffer.Data(), header->frameArg1, header->frameArg2, header->progress);
  }
  return true;
}

bool ktWorker::ReadHeld(const ktHostChannel::HeldFrame& held) {
  const uint32_t size = held.slot.size;
  if (frameBuffer.Size() != size) frameBuffer.Resize(size);
  // A buffer that cannot be allocated drops the frame: it is consumed, the callback is skipped.
  if (frameBuffer.Size() != size) return true;
  return hostChannel.CopyHeld(held, frameBuffer.Data());
}

void ktWorker::HandHeldOver(const ktHostChannel::HeldFrame& held,
                            const channel::PictureHeader& header, bool inPlace) {
  FrameCallback cb = owner_.frameCallback.load();
  if (cb == nullptr) return;
  const void* bytes = nullptr;
  if (inPlace) {
    bytes = hostChannel.HeldBytes(held);
  } else if (frameBuffer.Size() == held.slot.size) {
    bytes = frameBuffer.Data();
  }
  if (bytes == nullptr) return;
  const FrameDelivery delivering(&owner_, held.slot.size, inPlace);
  cb(bytes, header.frameArg1, header.frameArg2, header.progress);
}

void ktWorker::ReportProgress(const channel::PictureHeader& header) {
  owner_.progress.store(header.progress);
  uint32_t now = platform::TickCount();
  StatusCallback cb = owner_.statusCallback.load();
  if (cb != nullptr && TicksSinceUnsigned(lastStatusTick.load(), now) >= kProgressEveryMs) {
    reportingProgress = true;
    cb(owner_.progress.load());
    reportingProgress = false;
    lastStatusTick.store(now);
  }
}

int32_t ktWorker::WorkerMain(const ktLaunchSpec& spec) {
  platform::LaunchedProcess launched;
  uint32_t launch = 0;
  if (!LaunchChild(spec, &launched, &launch)) return -1;
  if (!BuildChannel(launched, launch)) return -1;
  const bool leaving = RunPasses();
  TearDown(launched.process, leaving);
  return 0;
}

bool ktWorker::LaunchChild(const ktLaunchSpec& spec, platform::LaunchedProcess* launched,
                           uint32_t* launch) {
  platform::SandboxResult got;
  const bool launchedOk =
      platform::ProcessLaunchSandboxed(spec.path.c_str(), spec.sandbox, launched, &got);
  sandboxLayers_.store(got.layers);
  sandboxRefused_.store(got.refused);
  if (!launchedOk) {
    launchFailures_.fetch_add(1);
    Wake();
    return false;
  }
  *launch = owner_.slot.Install(*launched);
  return true;
}

bool ktWorker::BuildChannel(const platform::LaunchedProcess& launched, uint32_t launch) {
  // Commands on other threads may be using the objects about to be replaced.
  // Every object is new and made for this child alone; it reaches them only through the link.
  bool refused = false;
  {
    platform::WriterLock channel(channel_.lock);
    hostChannel.Build(platform::LinkForChild(launched), platform::CurrentProcessId());
    refused = hostChannel.Refused();
    if (refused) hostChannel.Close();
    channel_.id.store(launch);
  }
  if (refused) {
    // Someone else made one of this child's objects first: whatever it is, it is theirs to read,
    // set or hold. The child never runs; the next one has another id and other names.
    KillChild();
    const int32_t run = refusedInARow_.fetch_add(1) + 1;
    if (run >= kRefusedChannelsRelaunchedAtOnce) launchFailures_.fetch_add(1);
    if (run == kRefusedChannelsRelaunchedAtOnce) {
      StatusCallback cb = owner_.statusCallback.load();
      if (cb != nullptr && !owner_.closing.load()) cb(STATUS_LOST);
    }
    return false;
  }
  refusedInARow_.store(0);
  launchFailures_.store(0);
  const bool resumed = owner_.slot.ResumeIfLast(launched.process);
  // Only this worker replaces the link, so it needs no lock; the child reads its resume first.
  if (resumed) hostChannel.Hand();
  return true;
}

void ktWorker::IdlePause(uint32_t ms) {
  const uint32_t seen = WakeCount();
  if (runFlag.load() != 0) WaitForWake(seen, ms);
}

bool ktWorker::RunPasses() {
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
      if (owner_.slot.Up() == 0 && !ChildKilled()) {
        StatusCallback cb = owner_.statusCallback.load();
        if (cb != nullptr) cb(STATUS_READY);
        owner_.slot.MarkUp();
        Wake();
      }
      if (ChildGone()) {
        StatusCallback cb = owner_.statusCallback.load();
        if (cb != nullptr && !owner_.closing.load()) cb(STATUS_LOST);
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
      StatusCallback cb = owner_.statusCallback.load();
      if (cb != nullptr && !owner_.stopping.load()) cb(STATUS_FINISHED);
      owner_.progress.store(0);
      if (hostChannel.WriteWord(offsetof(channel::PictureHeader, progress), 0)) header.progress = 0;
      if (hostChannel.WriteWord(offsetof(channel::PictureHeader, status), 0)) header.status = 0;
    }
    // Large frames, and every frame delivered in place, are read with the mutex let go (the
    // child goes on writing the other slots meanwhile); smaller ones are copied here, where one
    // hold of the mutex does it all.
    bool picked = false;
    if (header.pendingCount > 0) {
      const bool inPlace = owner_.frameInPlace.load();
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

void ktWorker::EndLeavingChild(platform::ProcessHandle child) {
  owner_.slot.MarkDown();
  const uint32_t begin = platform::TickCount();
  for (;;) {
    // Only this worker replaces or closes the handle while it runs.
    const platform::WaitResult r = platform::ProcessWait(child, kLeavingStepMs, nullptr);
    if (r == platform::WaitResult::kSignaled) return;
    if (r != platform::WaitResult::kTimeout) platform::SleepMs(kLeavingStepMs);
    if (runFlag.load() == 0 || owner_.closing.load()) return;
    if (TicksSinceUnsigned(begin, platform::TickCount()) >= kLeavingChildGraceMs) break;
  }
  KillChild();
}

void ktWorker::TearDown(platform::ProcessHandle child, bool leaving) {
  // A child that said it is leaving and does not is ended here, not left running beside the next.
  if (leaving) EndLeavingChild(child);

  // The child is neither told nor terminated (a leaving one was seen to above); the
  // event and mutex handles stay until the next launch re-creates them or the controller goes.
  // When the controller is closing, the two sections are left to the destructor, which closes
  // them once it has terminated the child: the last holder to let go takes a section away (on
  // POSIX its file stays until then), and a terminated child never lets go itself.
  if (!owner_.closing.load()) {
    hostChannel.CloseSections(kSectionMutexLimitMs);
  }
  hostChannel.ResetGeneration();
  owner_.state.store(STATE_IDLE);
  owner_.slot.MarkDown();
}

}  // namespace cmdp
