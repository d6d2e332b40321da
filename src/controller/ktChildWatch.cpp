// The worker's look at whether its child still lives: asked of the handle kept from the launch,
// never of the child's id or of anything under its name.
#include <mutex>

#include "controller/ktCmdProcessImpl.h"
#include "platform/process.h"

namespace cmdp {

// The handle kept from the launch answers for this child alone (its id cannot pass to another
// process while the handle is open), and needs no right over the child's process: a child that
// cannot be inspected (an executable that may not be read, another user, another pid namespace)
// is watched as well as any other.
bool ktCmdProcessImpl::ChildGone() {
  platform::ProcessHandle launched = nullptr;
  {
    std::lock_guard<std::mutex> hold(childLock);
    launched = childProcess;
  }
  // Only the worker replaces or closes `childProcess` while a worker runs, so the handle stays
  // valid here without the lock.
  return launched == nullptr || platform::ProcessHasExited(launched);
}

bool ktCmdProcessImpl::ChildOfChannelGone(uint32_t channel, CommandReport* report) {
  std::lock_guard<std::mutex> hold(childLock);
  if (childId != channel || childProcess == nullptr) return true;
  if (!platform::ProcessHasExited(childProcess)) return false;
  if (report != nullptr) {
    report->endKnown = platform::ProcessEndStatus(childProcess, &report->end);
    report->killed = childKilled;
  }
  return true;
}

bool ktCmdProcessImpl::LastChildEnd(platform::ProcessEnd* end, bool* killed) {
  std::lock_guard<std::mutex> hold(childLock);
  if (childProcess == nullptr || !platform::ProcessEndStatus(childProcess, end)) return false;
  if (killed != nullptr) *killed = childKilled;
  return true;
}

}  // namespace cmdp
