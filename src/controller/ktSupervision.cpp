// Supervision and shutdown: the worker's start and liveness, the watchdog that keeps a child
// running, the wait for a child to come up, the kill of a child that does not answer, and the
// ordered teardown of the whole controller.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "controller/ktAnsiTicks.h"
#include "controller/ktCmdProcessImpl.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace cmdp {

namespace {

// A thread handle whose thread has ended (a failed look counts as still running).
bool ThreadEnded(platform::ThreadHandle h) {
  return platform::ThreadWait(h, 0) == platform::WaitResult::kSignaled;
}

// Creates, raises to normal priority and resumes a thread; null when it cannot be created.
platform::ThreadHandle LaunchThread(platform::ThreadMain fn, void* arg) {
  platform::ThreadHandle h = platform::ThreadCreateSuspended(fn, arg);
  if (h == nullptr) return nullptr;
  platform::ThreadSetNormalPriority(h);
  platform::ThreadResume(h);
  return h;
}

// A bounded wait for a process that was just terminated, so that closing its handle leaves no
// child behind (on POSIX the close then reaps it) and the channel objects are ours alone when the
// fields close them.
constexpr uint32_t kKilledChildWaitMs = 2000;

// How often a wait for a leaving child looks at `runFlag` and `closing`.
constexpr uint32_t kLeavingStepMs = 50;

}  // namespace

bool ktCmdProcessImpl::ChildPathUsable() {
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(pathLock);
    path = childPath;
  }
  if (path.empty()) return false;
  bool ok = false;
  std::string ansi = ToAnsi(path, &ok);
  return ok && platform::PathExists(ansi.c_str());
}

void ktCmdProcessImpl::WaitForWake(uint32_t seen, uint32_t ms) {
  std::unique_lock<std::mutex> hold(wakeLock);
  wakeChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return wakeCount.load() != seen; });
}

void ktCmdProcessImpl::Wake() {
  {
    std::lock_guard<std::mutex> hold(wakeLock);
    wakeCount.fetch_add(1);
  }
  wakeChanged.notify_all();
}

bool ktCmdProcessImpl::IsRunning() {
  std::lock_guard<std::recursive_mutex> hold(workerLock);
  platform::ThreadHandle h = workerThread.load();
  if (h == nullptr) return false;
  if (!ThreadEnded(h)) return true;
  platform::ThreadClose(h);
  workerThread.store(nullptr);
  return false;
}

bool ktCmdProcessImpl::Start() {
  if (closing.load()) return false;
  if (!ChildPathUsable()) return false;
  {
    // Held from the liveness test to the store of the new handle, so that two callers (the
    // watchdog and the host) never both create a worker; not held while waiting below.
    std::lock_guard<std::recursive_mutex> hold(workerLock);
    if (IsRunning()) return false;
    runFlag.store(1);
    started.store(0);
    platform::ThreadHandle h = LaunchThread(&ktCmdProcessImpl::WorkerThreadMain, this);
    if (h == nullptr) return false;
    workerThread.store(h);
  }
  for (;;) {
    const uint32_t seen = WakeCount();
    if (started.load() != 0 || !IsRunning()) return true;
    // The destructor waits for the watchdog, which may be here: it need not see the child up.
    if (closing.load()) return false;
    WaitForWake(seen, 100);
  }
}

bool ktCmdProcessImpl::StartWatchdog() {
  std::lock_guard<std::recursive_mutex> hold(watchdogLock);
  platform::ThreadHandle old = watchdogThread.load();
  if (old != nullptr) {
    if (!ThreadEnded(old)) return false;
    platform::ThreadClose(old);
    watchdogThread.store(nullptr);
  }
  runFlag.store(1);
  started.store(0);
  platform::ThreadHandle h = LaunchThread(&ktCmdProcessImpl::WatchdogMain, this);
  if (h == nullptr) return false;
  watchdogThread.store(h);
  return true;
}

uint32_t ktCmdProcessImpl::WatchdogMain(void* controller) {
  auto* self = static_cast<ktCmdProcessImpl*>(controller);
  uint32_t pauseMs = kWatchdogFirstPauseMs;
  while (!self->closing.load()) {
    const uint32_t seen = self->WakeCount();
    if (self->IsRunning()) {
      self->WaitForWake(seen, 50);
      continue;
    }
    bool ok = self->Start();
    if (ok && self->launchFailures.load() == 0) {
      pauseMs = kWatchdogFirstPauseMs;
      continue;
    }
    // Nothing came up (no usable path, no thread, or a launch that failed): retrying at once
    // would spin a core for as long as that lasts. The pause ends early when closing is set, so
    // that the destructor's join is not held up by it.
    const uint32_t begin = platform::TickCount();
    for (;;) {
      const uint32_t woken = self->WakeCount();
      const uint32_t waited = TicksSinceUnsigned(begin, platform::TickCount());
      if (self->closing.load() || waited >= pauseMs) break;
      self->WaitForWake(woken, pauseMs - waited);
    }
    pauseMs = pauseMs * 2 < kWatchdogMaxPauseMs ? pauseMs * 2 : kWatchdogMaxPauseMs;
  }
  return 1;
}

int32_t ktCmdProcessImpl::EnsureStarted() {
  if (!ChildPathUsable()) return 0;
  {
    // The worker sets `started` only after its STATUS_READY report returns, so a wait on its own
    // thread would never end; and a new watchdog would reset `started` under the running worker.
    std::lock_guard<std::recursive_mutex> hold(workerLock);
    if (platform::ThreadIsCurrent(workerThread.load())) return started.load();
  }
  {
    std::lock_guard<std::recursive_mutex> hold(watchdogLock);
    platform::ThreadHandle h = watchdogThread.load();
    if (h == nullptr) {
      StartWatchdog();
    } else if (ThreadEnded(h)) {
      platform::ThreadClose(h);
      watchdogThread.store(nullptr);
      StartWatchdog();
    }
  }
  int32_t baseline = launchFailures.load();
  const uint32_t readyBefore = readyCount.load();
  uint32_t begin = platform::TickCount();
  for (;;) {
    const uint32_t seen = WakeCount();
    if (started.load() != 0) break;
    // A child came up and has already gone again: it was up for more than a second all the same.
    if (readyCount.load() != readyBefore) return 1;
    if (closing.load()) return 0;
    {
      std::lock_guard<std::recursive_mutex> hold(watchdogLock);
      platform::ThreadHandle h = watchdogThread.load();
      if (h == nullptr || platform::ThreadWait(h, 0) == platform::WaitResult::kSignaled) return 0;
    }
    int32_t failures = launchFailures.load();
    // A successful launch resets the count: measure from there.
    if (failures < baseline) baseline = failures;
    if (failures - baseline >= kEnsureStartedMaxLaunchFailures) return 0;
    if (TicksSinceUnsigned(begin, platform::TickCount()) >= static_cast<uint32_t>(START_WAIT_LIMIT_MS)) return 0;
    // The worker wakes us when the child comes up or a launch fails; the watchdog's end is seen
    // within a step.
    WaitForWake(seen, 100);
  }
  return started.load();
}

void ktCmdProcessImpl::TerminateChildLocked() {
  if (childProcess == nullptr) return;
  if (!platform::ProcessTerminate(childProcess, 0) && !platform::ProcessHasExited(childProcess)) {
    return;
  }
  // Its worker may not have noticed yet and `started` may still say 1: a command sent now would
  // go to the dead child's channel, and its wait would run out on the replacement's and kill it.
  childKilled = true;
  started.store(0);
}

bool ktCmdProcessImpl::ChildKilled() {
  std::lock_guard<std::mutex> hold(childLock);
  return childKilled;
}

int32_t ktCmdProcessImpl::KillChild() {
  if (childPid.load() == 0) return 0;
  // The kept handle is the one of the process `childPid` names; the lock keeps the worker's next
  // launch from closing it under us.
  std::lock_guard<std::mutex> hold(childLock);
  TerminateChildLocked();
  return 0;
}

int32_t ktCmdProcessImpl::KillChildIfStill(uint32_t channel) {
  if (childPid.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(childLock);
  if (childId == channel) TerminateChildLocked();
  return 0;
}

void ktCmdProcessImpl::EndLeavingChild(platform::ProcessHandle child) {
  started.store(0);
  const uint32_t begin = platform::TickCount();
  for (;;) {
    // Only this worker replaces or closes the handle while it runs.
    const platform::WaitResult r = platform::ProcessWait(child, kLeavingStepMs, nullptr);
    if (r == platform::WaitResult::kSignaled) return;
    if (r != platform::WaitResult::kTimeout) platform::SleepMs(kLeavingStepMs);
    if (runFlag.load() == 0 || closing.load()) return;
    if (TicksSinceUnsigned(begin, platform::TickCount()) >= kLeavingChildGraceMs) break;
  }
  KillChild();
}

ktCmdProcessImpl::~ktCmdProcessImpl() {
  closing.store(true);
  Wake();

  platform::ThreadHandle watchdog = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(watchdogLock);
    watchdog = watchdogThread.exchange(nullptr);
  }
  if (watchdog != nullptr) {
    platform::ThreadWait(watchdog, platform::kInfinite);
    platform::ThreadClose(watchdog);
  }

  runFlag.store(0);
  Wake();
  {
    // The worker may be waiting for the result event: this pass is its last.
    std::shared_lock<std::shared_mutex> channel(channelLock);
    hostChannel.WakeResultWaiters();
  }
  for (;;) {
    platform::ThreadHandle h = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(workerLock);
      h = workerThread.load();
      if (h == nullptr) break;
      if (ThreadEnded(h)) {
        platform::ThreadClose(h);
        workerThread.store(nullptr);
        break;
      }
    }
    // The thread itself is waited for, not the worker's wake-up: that comes just before the
    // thread ends, and under Wine a thread takes a while to end after it, so a look after the
    // wake-up would find it still running and wait out a whole step. Only the destructor closes
    // or replaces `workerThread` now (the watchdog has ended, and the host calls nothing else).
    platform::ThreadWait(h, 100);
  }

  KillChild();
  std::lock_guard<std::mutex> hold(childLock);
  if (childProcess != nullptr) {
    if (!platform::ProcessHasExited(childProcess)) {
      platform::ProcessWait(childProcess, kKilledChildWaitMs, nullptr);
    }
    platform::ProcessClose(childProcess);
    childProcess = nullptr;
  }
  // The channel objects (the sections too, when the worker ended on `closing`), the frame buffer
  // and the path go with the fields, in reverse order, now that the child is gone.
}

}  // namespace cmdp
