// ktCmdProcessImpl: the controller behind ktCmdProcess, composed of parts that each own their
// state and their lock.
//
// - ktLaunchSettings: the child path and the sandbox the next launch runs (taken alone).
// - ktWorker: the worker thread, which launches a child, builds and runs its channel and takes
//   it down; its run flag, frame buffer and launch counts.
// - ktWatchdog: the thread that keeps a worker running, and whether it is alive.
// - ktChildSlot: the last child, its handle, its number, whether it was killed and is up.
// - ktCommands: the commands on the wire and the operations built from them.
// - ktControllerChannel: the objects of the last child's channel, the host's steps on them
//   (ktHostChannel), and the lock that keeps them from being rebuilt under a command.
// - ktWake: the wake-up the waits for a change of supervision state use (taken alone).
//
// Threads: the host's calling thread runs the interface operations; one watchdog thread
// (WatchdogMain) keeps a worker alive; one worker thread at a time launches a child, runs its
// channel and tears it down. Both callbacks run on the worker thread.
//
// Locks, always taken in this order when nested: the worker's, the watchdog's, the channel's, then
// the child's own mutexes (cmdMutex, picMutex), then the child slot's. The launch settings' and
// the wake-up's are taken alone. Each lock declares its place (CMDP_ACQUIRED_AFTER/_BEFORE, for
// every pair: the analysis checks pairs as declared, not chains), and Clang's thread-safety
// analysis checks the order and the guarded fields (CMDP_THREAD_SAFETY).
#pragma once

#include <atomic>
#include <cstdint>
// Seen before the class: MinGW's GCC marks the type information of a class derived from an
// exported one (ktCmdProcess) for export too when it has to make up the type-information types
// itself, that is when <typeinfo> was not included in the file that emits it. The DLL exports
// ktCmdProcess's names and nothing of ours (tests/abi checks the list).
#include <typeinfo>

#include "channel/ktChannel.h"
#include "cmdProcess.h"
#include "ktChannelLimits.h"
#include "controller/ktChildSlot.h"
#include "controller/ktCommands.h"
#include "controller/ktControllerChannel.h"
#include "controller/ktLaunchSettings.h"
#include "controller/ktWake.h"
#include "controller/ktWatchdog.h"
#include "controller/ktWorker.h"
#include "platform/process.h"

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

class ktCmdProcessImpl final : public ktCmdProcess {
 public:
  ktCmdProcessImpl() = default;
  ~ktCmdProcessImpl() override;

  // The operations of ktCmdProcess, in the order cmdProcess.h declares them. Hosts call them
  // through the virtual table, so that order and these signatures are the library's binary
  // interface: they follow the base class and change only with it.
  bool Start() override;
  bool Probe() override { return commands.Probe(); }
  bool IsRunning() override { return worker.Running(); }
  int32_t Open(const wchar_t* path, int32_t value1, int32_t, int32_t value2, int32_t) override {
    return commands.Open(path, value1, value2);
  }
  bool Run() override { return commands.Run(); }
  bool Stop() override { return commands.Stop(); }
  bool Pause() override { return commands.Pause(); }
  int32_t SetFlag(bool flag) override { return commands.SetFlag(flag); }
  int32_t SetValue(int32_t value) override { return commands.SetValue(value); }
  int32_t Seek(int32_t value, int32_t) override { return commands.Seek(value); }
  int32_t GetProgress() override { return progress.load(); }
  int32_t GetState() override { return state.load(); }
  void SetChildPath(const wchar_t* path) override { settings.SetPath(path); }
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
  bool ChildPathUsable() { return settings.Usable(); }
  int32_t KillChild() { return slot.Kill(); }
  bool ChildGone() { return slot.Gone(); }
  bool LastChildEnd(platform::ProcessEnd* end, bool* killed) { return slot.LastEnd(end, killed); }
  static ktCmdProcessImpl* OnWorkerThread() { return ktWorker::OnWorkerThread(); }
  static bool ReportingProgress() { return ktWorker::ReportingProgress(); }

  // The state the host sees, and what its calls set: single words, atomics that the host's
  // threads, the watchdog and the worker read and write without a lock.
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> state{STATE_IDLE};
  std::atomic<FrameCallback> frameCallback{nullptr};
  std::atomic<bool> frameInPlace{false};  // SetFrameInPlace
  std::atomic<StatusCallback> statusCallback{nullptr};
  // The one-way switch for shutdown, set first by the destructor: Start refuses, the watchdog's
  // loop ends, the worker no longer reports STATUS_LOST.
  std::atomic<bool> closing{false};
  std::atomic<bool> stopping{false};
  // The C interface's own state for this controller (cmdp.h), null for a C++ host: set before
  // the first child is launched, read by its callbacks on the worker thread.
  std::atomic<void*> hostContext{nullptr};

  // The parts. They are destroyed in reverse order once the destructor has terminated the child:
  // the launch settings (the path), the channel's objects, and the worker's frame buffer last.
  ktWake wake;
  ktWorker worker{*this};
  ktCommands commands{*this};
  ktChildSlot slot;
  ktWatchdog watchdog;
  ktControllerChannel channel;
  ktLaunchSettings settings;
};

}  // namespace cmdp
