// The worker's look at whether its child still lives: the base name of the child's first module.
#include <mutex>
#include <string>

#include "controller/ktCmdProcessImpl.h"
#include "platform/process.h"

namespace cmdp {

namespace {

constexpr size_t kModuleNameCapacity = 260;
const wchar_t kUnknown[] = L"unknown";

}  // namespace

// The worker asks on every pass once the first second is over. The full look (open the process,
// list its modules, read the first one's name) costs about a millisecond under Wine, which at
// one frame per pass would cap the frame rate near a thousand. The process handle kept from the
// launch answers the same question for this child at the cost of one wait: while it has not
// ended, the process behind the id is still this child, and the first module of a running
// process does not change, so the last full answer stands; once it has ended the answer is
// "unknown". The full look is made where the answer could differ: the first look at a child,
// any id that is not the launched child's, and after a look that did not find the name.
std::wstring ktCmdProcessImpl::ChildModuleName(uint32_t pid) {
  if (pid == 0) return std::wstring();
  platform::ProcessHandle launched = nullptr;
  {
    std::lock_guard<std::mutex> hold(childLock);
    launched = childProcess;
  }
  // Only the worker replaces or closes `childProcess` while a worker runs, so the handle stays
  // valid here without the lock.
  if (launched != nullptr && launched == watchedProcess && pid == watchedPid) {
    if (platform::ProcessHasExited(launched)) {
      watchedProcess = nullptr;
      watchedPid = 0;
      return kUnknown;
    }
    return watchedName;
  }
  wchar_t buf[kModuleNameCapacity] = L"unknown";
  const bool found = platform::ProcessModuleBaseName(pid, buf, kModuleNameCapacity);
  buf[kModuleNameCapacity - 1] = L'\0';
  watchedName.assign(buf);
  const bool isLaunchedChild = found && launched != nullptr && pid == childPid.load() &&
                               !platform::ProcessHasExited(launched);
  watchedProcess = isLaunchedChild ? launched : nullptr;
  watchedPid = isLaunchedChild ? pid : 0;
  return watchedName;
}

}  // namespace cmdp
