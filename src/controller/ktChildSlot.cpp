// The last child: its launch's handle, kills, and the looks at whether it still lives.
#include "controller/ktChildSlot.h"

#include "controller/ktCommands.h"

namespace cmdp {

namespace {

// A bounded wait for a process that was just terminated, so that closing its handle leaves no
// child behind (on POSIX the close then reaps it) and the channel objects are ours alone when the
// fields close them.
constexpr uint32_t kKilledChildWaitMs = 2000;

}  // namespace

uint32_t ktChildSlot::Install(const platform::LaunchedProcess& launched) {
  platform::ProcessHandle previous = nullptr;
  uint32_t launch = 0;
  {
    platform::MutexLock hold(lock_);
    previous = process_;
    process_ = launched.process;
    pid_.store(launched.id);
    launch = ++id_;
    killed_ = false;
  }
  // The previous child's id is no longer in `pid_`, so nothing can reach it any more.
  if (previous != nullptr) platform::ProcessClose(previous);
  return launch;
}

bool ktChildSlot::ResumeIfLast(platform::ProcessHandle process) {
  platform::MutexLock hold(lock_);
  return process_ == process && platform::ProcessResume(process_);
}

void ktChildSlot::TerminateLocked() {
  if (process_ == nullptr) return;
  if (!platform::ProcessTerminate(process_, 0) && !platform::ProcessHasExited(process_)) return;
  // Its worker may not have noticed yet and Up() may still say 1: a command sent now would go to
  // the dead child's channel, and its wait would run out on the replacement's and kill it.
  killed_ = true;
  started_.store(0);
}

int32_t ktChildSlot::Kill() {
  if (pid_.load() == 0) return 0;
  // The kept handle is the one of the process `pid_` names; the lock keeps the worker's next
  // launch from closing it under us.
  platform::MutexLock hold(lock_);
  TerminateLocked();
  return 0;
}

int32_t ktChildSlot::KillIfStill(uint32_t channel) {
  if (pid_.load() == 0) return 0;
  platform::MutexLock hold(lock_);
  if (id_ == channel) TerminateLocked();
  return 0;
}

bool ktChildSlot::Killed() {
  platform::MutexLock hold(lock_);
  return killed_;
}

bool ktChildSlot::Gone() {
  platform::ProcessHandle launched = nullptr;
  {
    platform::MutexLock hold(lock_);
    launched = process_;
  }
  // Only the worker replaces or closes the handle while a worker runs, so the handle stays valid
  // here without the lock.
  return launched == nullptr || platform::ProcessHasExited(launched);
}

bool ktChildSlot::OfChannelGone(uint32_t channel, CommandReport* report) {
  platform::MutexLock hold(lock_);
  if (id_ != channel || process_ == nullptr) return true;
  if (!platform::ProcessHasExited(process_)) return false;
  if (report != nullptr) {
    report->endKnown = platform::ProcessEndStatus(process_, &report->end);
    report->killed = killed_;
  }
  return true;
}

bool ktChildSlot::LastEnd(platform::ProcessEnd* end, bool* killed) {
  platform::MutexLock hold(lock_);
  if (process_ == nullptr || !platform::ProcessEndStatus(process_, end)) return false;
  if (killed != nullptr) *killed = killed_;
  return true;
}

void ktChildSlot::MarkUp() {
  platform::MutexLock hold(lock_);
  if (!killed_ && started_.exchange(1) == 0) readyCount_.fetch_add(1);
}

void ktChildSlot::Close() {
  Kill();
  platform::MutexLock hold(lock_);
  if (process_ != nullptr) {
    if (!platform::ProcessHasExited(process_)) {
      platform::ProcessWait(process_, kKilledChildWaitMs, nullptr);
    }
    platform::ProcessClose(process_);
    process_ = nullptr;
  }
}

}  // namespace cmdp
