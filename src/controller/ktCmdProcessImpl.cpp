// The controller: Start, the watchdog that keeps a child running, the wait for a child to come up,
// and the ordered teardown of the whole controller. The other operations are the parts' (the
// commands', the worker's, the launch settings'), which the class declaration forwards to.
#include "controller/ktCmdProcessImpl.h"

#include <utility>

#include "controller/ktAnsiTicks.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace cmdp {

bool ktCmdProcessImpl::Start() {
  if (closing.load()) return false;
  ktLaunchSpec spec;
  if (!settings.Snapshot(&spec)) return false;
  // The worker's lock is held from the liveness test to the store of the new handle, not while
  // waiting below.
  if (!worker.Start(std::move(spec))) return false;
  for (;;) {
    const uint32_t seen = wake.Count();
    if (slot.Up() != 0 || !IsRunning()) return true;
    // The destructor waits for the watchdog, which may be here: it need not see the child up.
    if (closing.load()) return false;
    wake.Wait(seen, 100);
  }
}

bool ktCmdProcessImpl::StartWatchdog() {
  return watchdog.Start(
      [this] {
        worker.runFlag.store(1);
        slot.MarkDown();
      },
      &ktCmdProcessImpl::WatchdogMain, this);
}

uint32_t ktCmdProcessImpl::WatchdogMain(void* controller) {
  auto* self = static_cast<ktCmdProcessImpl*>(controller);
  uint32_t pauseMs = kWatchdogFirstPauseMs;
  while (!self->closing.load()) {
    const uint32_t seen = self->wake.Count();
    if (self->IsRunning()) {
      self->wake.Wait(seen, 50);
      continue;
    }
    bool ok = self->Start();
    if (ok && self->worker.LaunchFailures() == 0) {
      pauseMs = kWatchdogFirstPauseMs;
      continue;
    }
    // Nothing came up (no usable path, no thread, or a launch that failed): retrying at once
    // would spin a core for as long as that lasts. The pause ends early when closing is set, so
    // that the destructor's join is not held up by it.
    const uint32_t begin = platform::TickCount();
    for (;;) {
      const uint32_t woken = self->wake.Count();
      const uint32_t waited = TicksSinceUnsigned(begin, platform::TickCount());
      if (self->closing.load() || waited >= pauseMs) break;
      self->wake.Wait(woken, pauseMs - waited);
    }
    pauseMs = pauseMs * 2 < kWatchdogMaxPauseMs ? pauseMs * 2 : kWatchdogMaxPauseMs;
  }
  return 1;
}

int32_t ktCmdProcessImpl::EnsureStarted() {
  if (!ChildPathUsable()) return 0;
  // The worker marks the child up only after its STATUS_READY report returns, so a wait on its
  // own thread would never end; and a new watchdog would mark the child down under the running
  // worker.
  if (worker.IsCurrent()) return slot.Up();
  // A running watchdog is left alone; one that has ended is replaced.
  StartWatchdog();
  int32_t baseline = worker.LaunchFailures();
  const uint32_t readyBefore = slot.ReadyCount();
  uint32_t begin = platform::TickCount();
  for (;;) {
    const uint32_t seen = wake.Count();
    if (slot.Up() != 0) break;
    // A child came up and has already gone again: it was up for more than a second all the same.
    if (slot.ReadyCount() != readyBefore) return 1;
    if (closing.load()) return 0;
    if (!watchdog.Alive()) return 0;
    int32_t failures = worker.LaunchFailures();
    // A successful launch resets the count: measure from there.
    if (failures < baseline) baseline = failures;
    if (failures - baseline >= kEnsureStartedMaxLaunchFailures) return 0;
    if (TicksSinceUnsigned(begin, platform::TickCount()) >= static_cast<uint32_t>(START_WAIT_LIMIT_MS)) return 0;
    // The worker wakes us when the child comes up or a launch fails; the watchdog's end is seen
    // within a step.
    wake.Wait(seen, 100);
  }
  return slot.Up();
}

ktCmdProcessImpl::~ktCmdProcessImpl() {
  closing.store(true);
  wake.Signal();
  watchdog.Join();

  worker.runFlag.store(0);
  wake.Signal();
  // The worker may be waiting for the result event.
  channel.WakeWorker();
  worker.Join();

  slot.Close();
  // The channel objects (the sections too, when the worker ended on `closing`), the frame buffer
  // and the path go with the parts, in reverse order, now that the child is gone.
}

}  // namespace cmdp
