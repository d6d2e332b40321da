// ktWorker: the channel worker. One worker thread at a time launches a child, builds its channel,
// reads its picture block (frames, status, progress) until told to stop or the child leaves or
// vanishes, then takes its part of the channel down. Both callbacks run on this thread.
//
// It owns the worker thread's handle, the run flag, the frame buffer and the counts that pace
// launches; the child it launches goes into the controller's child slot, its channel into the
// controller's channel objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "controller/ktChildSlot.h"
#include "controller/ktControllerChannel.h"
#include "controller/ktFrameBuffer.h"
#include "channel/ktHostChannel.h"
#include "controller/ktLaunchSettings.h"
#include "ipc/ktNamedObject.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

namespace cmdp {

class ktCmdProcessImpl;

// Held by the worker around a frame callback: while it lives, GetFrameSize of `controller`
// called on this thread answers `size`. Restores what was there before when it ends.
class FrameDelivery {
 public:
  FrameDelivery(const ktCmdProcess* controller, size_t size, bool inPlace = false);
  ~FrameDelivery();
  // On the thread of a frame callback: whether its frame is the slot itself (SetFrameInPlace,
  // the picture mutex let go), not the controller's copy.
  static bool InPlace();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

 private:
  const ktCmdProcess* previousController_;
  int32_t previousSize_;
  bool previousInPlace_;
};

class ktWorker {
 public:
  explicit ktWorker(ktCmdProcessImpl& owner);
  ktWorker(const ktWorker&) = delete;
  ktWorker& operator=(const ktWorker&) = delete;

  // Unless a worker runs: sets the run flag, marks the last child down and starts a worker that
  // launches `spec`. False when one runs or no thread can be created.
  bool Start(ktLaunchSpec spec) CMDP_EXCLUDES(lock_);
  // IsRunning: true while the worker thread runs. The handle of one that has ended is closed and
  // forgotten here.
  bool Running() CMDP_EXCLUDES(lock_);
  // True on the worker thread itself.
  bool IsCurrent() CMDP_EXCLUDES(lock_);
  // The controller's end, once the run flag has dropped: waits for the worker thread to end and
  // closes its handle.
  void Join() CMDP_EXCLUDES(lock_);

  // Launches that failed in a row (refused channels beyond kRefusedChannelsRelaunchedAtOnce
  // included); a launch whose channel is built resets it. Read by EnsureStarted and the watchdog
  // to stop waiting for, and to pace retries of, a child that cannot be launched.
  int32_t LaunchFailures() const { return launchFailures_.load(); }
  // What the last launch's sandbox got, and (`refused`) was refused (GetSandboxLayers).
  int32_t SandboxLayers(int32_t* refused) const {
    if (refused != nullptr) *refused = sandboxRefused_.load();
    return sandboxLayers_.load();
  }

  // On a worker thread, the controller it works for; null on every other thread.
  static ktCmdProcessImpl* OnWorkerThread();
  // Inside the status callback: true when the value is a progress report (which may equal an
  // event's value), false when it is an event.
  static bool ReportingProgress();

  // Written by Start and StartWatchdog (1) and the destructor (0); the worker only reads it.
  std::atomic<int32_t> runFlag{0};

 private:
  friend class ktWatchdog;        // names lock_ in the lock order
  friend class ktCmdProcessImpl;  // likewise

  struct Launch;
  static uint32_t WorkerThreadMain(void* launch);
  bool RunningLocked() CMDP_REQUIRES(lock_);

  // Launch, channel, loop, teardown; -1 when the launch fails, else 0.
  int32_t WorkerMain(const ktLaunchSpec& spec);
  // Launches the child suspended and makes it the controller's last child (`launch` receives its
  // number, see ktControllerChannel::id); false, with only the launch count changed, when it
  // cannot be launched.
  bool LaunchChild(const ktLaunchSpec& spec, platform::LaunchedProcess* launched,
                   uint32_t* launch);
  // Builds the launched child's channel under the channel's lock held exclusively, then resumes
  // the child unless it has been replaced or killed meanwhile. False when the channel was refused
  // (ktHostChannel::Refused): the child is then terminated unresumed and its objects closed.
  bool BuildChannel(const platform::LaunchedProcess& launched, uint32_t launch);
  // The worker's passes over the picture block, until runFlag drops, the child is found gone
  // (STATUS_LOST), or it reports CHILD_EXIT: true for the last.
  bool RunPasses();
  // The pause of a pass that found nothing to do: `ms`, or less once runFlag drops (the
  // destructor wakes it).
  void IdlePause(uint32_t ms);
  // Takes the worker's part of the channel down and marks the controller idle; a `leaving`
  // child (`child`, this launch's handle) is first given its grace to end.
  void TearDown(platform::ProcessHandle child, bool leaving);
  // Called by the worker whose child reported CHILD_EXIT, before its teardown: waits up to
  // kLeavingChildGraceMs for `child` (its own launch's handle) to end and terminates it if it has
  // not. The child is marked down at once, since a leaving child serves no command. Returns early
  // when the controller is closing: the destructor terminates the last child itself.
  void EndLeavingChild(platform::ProcessHandle child);
  // Called with picMutex held, with the header as this pass copied it; what the worker writes
  // back goes into the copy too (under the mutex only the host changes the header). True when the
  // header fitted the mapped section and one frame was taken from the ring (handed to the frame
  // callback, or dropped when there is none or the frame buffer cannot be allocated); false when
  // nothing was read or consumed (a header that does not fit, or a slot the section no longer
  // holds).
  bool DeliverFrame(channel::PictureHeader* header);
  // Called with picMutex let go: copies the frame `held` (picked this pass, its slot still pending)
  // into the frame buffer. False when its slot could not be read; true also when the buffer could
  // not be allocated (the frame is then dropped: consumed, not delivered).
  bool ReadHeld(const ktHostChannel::HeldFrame& held);
  // Calls the frame callback with `held`: the frame buffer's copy (with picMutex held, the pass
  // after ReadHeld), or with `inPlace` the slot's own bytes (with picMutex let go), and the
  // arguments of `header`, the copy of the pass that picked it.
  void HandHeldOver(const ktHostChannel::HeldFrame& held, const channel::PictureHeader& header,
                    bool inPlace);
  void ReportProgress(const channel::PictureHeader& header);

  // The controller's wake-up and its last child, as the passes use them.
  uint32_t WakeCount();
  void WaitForWake(uint32_t seen, uint32_t ms);
  void Wake();
  bool ChildGone();
  bool ChildKilled();
  void KillChild();

  ktCmdProcessImpl& owner_;
  // The controller's channel, which the worker builds, reads and takes down.
  ktControllerChannel& channel_;
  ktHostChannel& hostChannel;

  // Serialises Start, Running and Join, which test, close and replace `thread_`. First in the
  // controller's lock order (the watchdog's says it comes after it).
  platform::RecursiveMutex lock_
      CMDP_ACQUIRED_BEFORE(ktControllerChannel::lock, ktChildSlot::lock_);
  platform::ThreadHandle thread_ CMDP_GUARDED_BY(lock_) = nullptr;
  ktFrameBuffer frameBuffer;  // worker thread only
  std::atomic<uint32_t> lastStatusTick{0};
  std::atomic<int32_t> launchFailures_{0};
  // Channels refused in a row (worker only; atomic for the watchdog's reads).
  std::atomic<int32_t> refusedInARow_{0};
  std::atomic<int32_t> sandboxLayers_{0};
  std::atomic<int32_t> sandboxRefused_{0};
};

}  // namespace cmdp
