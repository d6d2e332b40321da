// ktCmdProcessImpl: the controller behind ktCmdProcess, with all its state.
//
// Threads: the host's calling thread runs the interface operations; one watchdog thread
// (WatchdogMain) keeps a worker alive; one worker thread at a time (WorkerMain) launches a child,
// runs its channel and tears it down. Both callbacks run on the worker thread.
//
// Locks, always taken in this order when nested: workerLock, watchdogLock, channelLock, then the
// child's own mutexes (cmdMutex, picMutex), then childLock. pathLock is taken alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "controller/ktFrameBuffer.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace cmdp {

// Time limits, in milliseconds, of the command operations.
inline constexpr int32_t kOpenLimitMs = 5000;
inline constexpr int32_t kRunLimitMs = 5000;
inline constexpr int32_t kStopLimitMs = 2000;
inline constexpr int32_t kPauseLimitMs = 1000;
inline constexpr int32_t kSetFlagLimitMs = 100;
inline constexpr int32_t kSetValueLimitMs = 100;
inline constexpr int32_t kSeekLimitMs = 5000;
inline constexpr int32_t kProbeLimitMs = 1000;

// EnsureStarted gives up after this many launches in a row have failed while it waited, or after
// kEnsureStartedLimitMs, whichever comes first. A child that comes up needs a little more than a
// second, a relaunch after a lost child a few more; 30 s leaves room for a loaded machine.
inline constexpr int32_t kEnsureStartedMaxLaunchFailures = 3;
inline constexpr uint32_t kEnsureStartedLimitMs = 30000;

// The watchdog's pause after a Start that brought no child up: doubles from the first value to
// the second, and starts again from the first once a child has been launched.
inline constexpr uint32_t kWatchdogFirstPauseMs = 100;
inline constexpr uint32_t kWatchdogMaxPauseMs = 1000;

// A child that has reported CHILD_EXIT is given this long to end before its worker terminates it.
// A child that keeps its word is gone within milliseconds (a few hundred under Wine or a
// sanitizer); one still running this long after will not go by itself, and with each relaunch
// there would be one more such process.
inline constexpr uint32_t kLeavingChildGraceMs = 3000;

// Waits for one of the child's mutexes: true when it is now held. A mutex found abandoned counts
// as a failed wait, but the wait has made this thread its owner: it is let go at once, or another
// thread of ours would wait out its full limit for a mutex that nobody releases (and a thread
// that ends holding it leaves it abandoned once more).
bool TakeChildMutex(ktNamedObject& mutex, uint32_t timeoutMs);

// Held by the worker around a frame callback: while it lives, GetFrameSize of `controller`
// called on this thread answers `size`. Restores what was there before when it ends.
class FrameDelivery {
 public:
  FrameDelivery(const ktCmdProcess* controller, size_t size);
  ~FrameDelivery();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

 private:
  const ktCmdProcess* previousController_;
  int32_t previousSize_;
};

class ktCmdProcessImpl final : public ktCmdProcess {
 public:
  ktCmdProcessImpl() = default;
  ~ktCmdProcessImpl() override;

  // Interface slots.
  bool Start() override;
  bool Probe() override;
  bool IsRunning() override;
  int32_t Open(const wchar_t* path, int32_t value1, int32_t unused1, int32_t value2,
               int32_t unused2) override;
  bool Run() override;
  bool Stop() override;
  bool Pause() override;
  int32_t SetFlag(bool flag) override;
  int32_t SetValue(int32_t value) override;
  int32_t Seek(int32_t value, int32_t unused) override;
  int32_t GetProgress() override { return progress.load(); }
  int32_t GetState() override { return state.load(); }
  void SetChildPath(const wchar_t* path) override;
  void SetFrameCallback(FrameCallback callback) override { frameCallback.store(callback); }
  void SetStatusCallback(StatusCallback callback) override { statusCallback.store(callback); }

  // Supervision.
  bool StartWatchdog();
  static uint32_t WatchdogMain(void* controller);
  // 1 once a child has been up for more than a second. 0 when the child path is not usable, when
  // called on the worker thread while no child is up yet (it would wait for itself), when the
  // controller is closing or has no watchdog, when kEnsureStartedMaxLaunchFailures launches in a
  // row fail, or after kEnsureStartedLimitMs.
  int32_t EnsureStarted();
  // Terminates the controller's last child. A child terminated here no longer counts as up:
  // `started` drops to 0 and its worker does not raise it again, so that the next EnsureStarted
  // waits for the replacement instead of sending to the dead child's channel.
  int32_t KillChild();
  // KillChild, but only while the last child is still the one whose channel `channelId` names
  // (SendCommand's `sentTo`): a command that went to a child since replaced must not cost the
  // replacement, which never received it, its life.
  int32_t KillChildIfStill(uint32_t channelId);
  // Both kills: terminates `childProcess` and marks it killed. Call with childLock held.
  void TerminateChildLocked();
  bool ChildKilled();
  // Called by the worker whose child reported CHILD_EXIT, before its teardown: waits up to
  // kLeavingChildGraceMs for `child` (its own launch's handle) to end and terminates it if it has
  // not. `started` drops to 0 at once, since a leaving child serves no command. Returns early
  // when the controller is closing: the destructor terminates the last child itself.
  void EndLeavingChild(platform::ProcessHandle child);
  bool ChildPathUsable();

  // Channel worker.
  static uint32_t WorkerThreadMain(void* controller);
  int32_t WorkerMain();
  void RemapPictureView(uint32_t generation);
  // Called with picMutex held, with the header as this pass copied it; what the worker writes
  // back goes into the copy too (under the mutex only the host changes the header). True when the
  // header fitted the mapped section and one frame was taken from the ring (handed to the frame
  // callback, or dropped when there is none or the frame buffer cannot be allocated); false when
  // nothing was read or consumed (a header that does not fit, or a slot the section no longer
  // holds).
  bool DeliverFrame(channel::PictureHeader* header);
  void ReportProgress(const channel::PictureHeader& header);
  std::wstring ChildModuleName(uint32_t pid);

  // Commands on the wire. `sentTo` (optional) receives the id of the channel the command was
  // written into (see channelId).
  int32_t SendCommand(int32_t code, int32_t value, const void* payload,
                      uint32_t* sentTo = nullptr);
  int32_t WaitForAck(int32_t code, int32_t timeoutMs);

  // The picture block is the child's: the host reads and writes it only through these copies,
  // never through the view's address, so that a section the child shrinks costs a failed call
  // and no fault. ReadPictureHeader copies the header of the mapped section into `out`; false
  // when there is no view, the section is too small to hold a header, or the bytes are gone.
  // WritePictureWord stores one 32-bit field of the header (`offset` from its start). Call both
  // with picMutex held.
  bool ReadPictureHeader(channel::PictureHeader* out) const;
  bool WritePictureWord(size_t offset, int32_t value);

  // Fields, in declaration order.
  std::atomic<uint32_t> childPid{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> state{STATE_IDLE};
  std::atomic<uint32_t> lastStatusTick{0};
  std::atomic<FrameCallback> frameCallback{nullptr};
  std::atomic<StatusCallback> statusCallback{nullptr};
  ktFrameBuffer frameBuffer;  // worker thread only
  std::atomic<int32_t> runFlag{0};
  ktNamedObject cmdMutex;
  ktNamedObject cmdEvent;
  ktSharedMemory cmdMemory;  // touched under cmdMutex, re-created under channelLock
  ktNamedObject picMutex;
  ktNamedObject resEvent;
  ktSharedMemoryView picView;  // touched under picMutex, closed at set-up under channelLock
  std::atomic<uint32_t> picGeneration{0};
  std::atomic<platform::ThreadHandle> watchdogThread{nullptr};  // under watchdogLock
  std::atomic<platform::ThreadHandle> workerThread{nullptr};    // under workerLock
  std::wstring childPath;                                       // under pathLock
  std::atomic<int32_t> started{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping{false};

  // Beyond the published fields.
  // Guards the channel objects against being re-created or closed while another thread uses
  // them: the worker holds it exclusively while it builds a channel; SendCommand and WaitForAck
  // hold it shared (WaitForAck lets go while it dispatches window messages, which may run host
  // code that issues another command). A command's wait is bounded, so a new worker waits at most
  // that long; the worker never holds it while it runs a callback.
  platform::SharedMutex channelLock;
  // Serialises IsRunning and Start, which test, close and replace `workerThread`.
  platform::RecursiveMutex workerLock;
  // Serialises the tests, closes and replacements of `watchdogThread` (StartWatchdog,
  // EnsureStarted, SendCommand on any host thread, the destructor).
  platform::RecursiveMutex watchdogLock;
  // Guards `childPath` against a host thread changing it while another reads it.
  platform::Mutex pathLock;
  // Guards `childProcess`, `childId` and `childKilled`: KillChild (any thread) must never use a
  // handle the worker's next launch has just closed.
  platform::Mutex childLock;
  // The process handle of the last child, kept open until the next launch has stored the next
  // child's id (so that the id of the child KillChild may reach cannot pass to another process),
  // or until the destructor.
  platform::ProcessHandle childProcess = nullptr;
  // Counts launches: the last child's number (under childLock), and the number of the child whose
  // channel the channel objects now are (written under channelLock held exclusively).
  uint32_t childId = 0;
  std::atomic<uint32_t> channelId{0};
  // Set when KillChild has terminated the last child, cleared by the next launch (under
  // childLock). The worker of a terminated child no longer sets `started`.
  bool childKilled = false;
  // Launches that failed in a row; a successful launch resets it. Read by EnsureStarted and the
  // watchdog to stop waiting for, and to pace retries of, a child that cannot be launched.
  std::atomic<int32_t> launchFailures{0};
  // Children that have come up (the worker's `started` going from 0 to 1). A child that vanishes
  // at once holds `started` at 1 only for a moment, which a poll of `started` alone can miss.
  std::atomic<uint32_t> readyCount{0};
  // ChildModuleName's last full look, which stands while the launch's handle says that child
  // lives. Touched by the worker only (one worker at a time).
  uint32_t watchedPid = 0;
  platform::ProcessHandle watchedProcess = nullptr;
  std::wstring watchedName;
};

}  // namespace cmdp
