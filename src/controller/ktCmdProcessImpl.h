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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "ktChannelLimits.h"
#include "controller/ktFrameBuffer.h"
#include "channel/ktHostChannel.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/thread.h"

namespace cmdp {

// EnsureStarted gives up after this many launches in a row have failed while it waited, or after
// START_WAIT_LIMIT_MS, whichever comes first. A child that comes up needs a little more than a
// second, a relaunch after a lost child a few more; 30 s leaves room for a loaded machine.
inline constexpr int32_t kEnsureStartedMaxLaunchFailures = 3;

// The watchdog's pause after a Start that brought no child up: doubles from the first value to
// the second, and starts again from the first once a child has been launched.
inline constexpr uint32_t kWatchdogFirstPauseMs = 100;
inline constexpr uint32_t kWatchdogMaxPauseMs = 1000;

// A child whose channel could not be made its own (one of its names was taken before the host
// made the object: a squatter's) is terminated before it runs and replaced at once, with a new id
// and so new names. After this many in a row each further one counts as a failed launch: the
// watchdog paces them (kWatchdogFirstPauseMs to kWatchdogMaxPauseMs apart), the status callback
// hears STATUS_LOST when the run reaches this length, and EnsureStarted gives up
// kEnsureStartedMaxLaunchFailures refusals later.
inline constexpr int32_t kRefusedChannelsRelaunchedAtOnce = 8;

// A child that has reported CHILD_EXIT is given this long to end before its worker terminates it.
// A child that keeps its word is gone within milliseconds (a few hundred under Wine or a
// sanitizer); one still running this long after will not go by itself, and with each relaunch
// there would be one more such process.
inline constexpr uint32_t kLeavingChildGraceMs = CHILD_EXIT_GRACE_MS;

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

// What the last command issued on this thread came to, for a caller that needs more than the
// operation's result (the C interface). SendCommand and WaitForAck write it; the caller clears
// it before the operation.
enum class CommandOutcome : int32_t {
  kNone,        // no command was written (the operation refused before sending)
  kNoWatchdog,  // refused: no watchdog runs, so no child is kept
  kNotSent,     // the command block could not be written
  kNoAck,       // written, not acknowledged within its limit, the child still there
  kLost,        // written, and the child it went to ended before acknowledging
  kAcked,
};
struct CommandReport {
  int32_t code = 0;
  CommandOutcome outcome = CommandOutcome::kNone;
  uint32_t waitedMs = 0;  // from writing the command to the end of the wait
  uint32_t sentTo = 0;    // the channel it was written into (see channelId)
  // kLost: how that child ended, when its handle could still tell (`endKnown`), and whether this
  // controller terminated it.
  bool endKnown = false;
  platform::ProcessEnd end;
  bool killed = false;
  // Set by the caller: the wait ends as soon as the child the command went to has ended, in
  // place of running out its limit.
  bool endOnLoss = false;
};
CommandReport& ThisThreadCommand();

class ktCmdProcessImpl final : public ktCmdProcess {
 public:
  ktCmdProcessImpl() = default;
  ~ktCmdProcessImpl() override;

  // The operations of ktCmdProcess, in the order cmdProcess.h declares them. Hosts call them
  // through the virtual table, so that order and these signatures are the library's binary
  // interface: they follow the base class and change only with it.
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
  // row fail, or after START_WAIT_LIMIT_MS.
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
  // What the waits for a change of the supervision state use instead of polling: EnsureStarted
  // and Start (for `started`, `readyCount`, `launchFailures`, the worker's end), the watchdog and
  // the destructor (`closing`, the worker's end). A waiter reads WakeCount() before it looks,
  // and WaitForWake returns once Wake has been called since then, or after `ms`; whoever changes
  // such state calls Wake after the change.
  uint32_t WakeCount() { return wakeCount.load(); }
  void WaitForWake(uint32_t seen, uint32_t ms);
  void Wake();

  // Channel worker.
  static uint32_t WorkerThreadMain(void* controller);
  // Launch, channel, loop, teardown; -1 when the launch fails, else 0.
  int32_t WorkerMain();
  // Launches the child suspended and makes it the controller's last child (`launch` receives its
  // number, see childId); false, with only launchFailures changed, when it cannot be launched.
  bool LaunchChild(platform::LaunchedProcess* launched, uint32_t* launch);
  // Builds the launched child's channel under channelLock held exclusively, then resumes the
  // child unless it has been replaced or killed meanwhile. False when the channel was refused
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
  // True once the last child has ended (or there is none).
  bool ChildGone();
  // True once the child whose channel `channel` names has ended or been replaced. With a report,
  // records there how it ended when that can still be told.
  bool ChildOfChannelGone(uint32_t channel, CommandReport* report = nullptr);
  // How the last child ended, once it has (false while it runs, when there is none, or when it
  // cannot be told); `killed` says whether this controller terminated it.
  bool LastChildEnd(platform::ProcessEnd* end, bool* killed);
  // On a worker thread, the controller it works for; null on every other thread.
  static ktCmdProcessImpl* OnWorkerThread();
  // Inside the status callback: true when the value is a progress report (which may equal an
  // event's value), false when it is an event.
  static bool ReportingProgress();

  // Commands on the wire. `sentTo` (optional) receives the id of the channel the command was
  // written into (see channelId).
  int32_t SendCommand(int32_t code, int32_t value, const void* payload,
                      uint32_t* sentTo = nullptr);
  int32_t WaitForAck(int32_t code, int32_t timeoutMs);
  // WaitForAck's wait itself: 1 when acknowledged.
  int32_t WaitForAckSteps(int32_t code, int32_t timeoutMs, const CommandReport& report);

  // The controller's state. Single words are atomics that the host's threads, the watchdog and
  // the worker read and write without a lock; the others say what guards them. They are
  // destroyed in reverse order once the destructor has terminated the child: the path, the
  // channel (its link, then the picture view, the result event, the picture mutex, the command
  // block, the command event and mutex), and the frame buffer last.
  std::atomic<uint32_t> childPid{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> state{STATE_IDLE};
  std::atomic<uint32_t> lastStatusTick{0};
  std::atomic<FrameCallback> frameCallback{nullptr};
  std::atomic<bool> frameInPlace{false};  // SetFrameInPlace
  std::atomic<StatusCallback> statusCallback{nullptr};
  ktFrameBuffer frameBuffer;  // worker thread only
  std::atomic<int32_t> runFlag{0};
  // The child's channel and the host's steps on it: its command block is touched under the
  // command mutex and re-created under channelLock, its picture view touched under the picture
  // mutex and closed at set-up under channelLock. The picture block is the child's: the host
  // reads and writes it only through the channel's copies, never through the view's address.
  ktHostChannel hostChannel;
  std::atomic<platform::ThreadHandle> watchdogThread{nullptr};  // under watchdogLock
  std::atomic<platform::ThreadHandle> workerThread{nullptr};    // under workerLock
  std::wstring childPath;                                       // under pathLock
  platform::SandboxSpec sandbox;                                // under pathLock
  // What the last launch's sandbox got and was refused (GetSandboxLayers).
  std::atomic<int32_t> sandboxLayers{0};
  std::atomic<int32_t> sandboxRefused{0};
  std::atomic<int32_t> started{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping{false};

  // What makes the state above safe to share: the locks, the kept handle of the last child, and
  // the counts that tell one child's channel, launch failures and readiness from the next.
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
  // Guards `childPath` and `sandbox` against a host thread changing them while another reads
  // them.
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
  // Launches that failed in a row (refused channels beyond kRefusedChannelsRelaunchedAtOnce
  // included); a launch whose channel is built resets it. Read by EnsureStarted and the watchdog
  // to stop waiting for, and to pace retries of, a child that cannot be launched.
  std::atomic<int32_t> launchFailures{0};
  // Channels refused in a row (worker only; atomic for the tests' and the watchdog's reads).
  std::atomic<int32_t> refusedInARow{0};
  // Children that have come up (the worker's `started` going from 0 to 1). A child that vanishes
  // at once holds `started` at 1 only for a moment, which a poll of `started` alone can miss.
  std::atomic<uint32_t> readyCount{0};
  // Wake and WaitForWake (wakeLock is taken alone).
  platform::Mutex wakeLock;
  std::condition_variable wakeChanged;
  std::atomic<uint32_t> wakeCount{0};
  // The C interface's own state for this controller (cmdp.h), null for a C++ host: set before
  // the first child is launched, read by its callbacks on the worker thread.
  std::atomic<void*> hostContext{nullptr};
};

}  // namespace cmdp
