// ktControllerChannel: the last child's channel as the controller holds it. The channel's
// objects, the host's steps on them (ktHostChannel), the number of the child whose channel they
// are, and the lock that keeps them from being rebuilt under a command.
//
// The worker re-creates the objects for each child under `lock` held exclusively; the commands
// hold it shared while they use them (WaitForAck lets go while it dispatches window messages,
// which may run host code that issues another command). A command's wait is bounded, so a new
// worker waits at most that long; the worker never holds it while it runs a callback, and reads
// the objects between builds without it (it alone rebuilds them).
#pragma once

#include <atomic>
#include <cstdint>

#include "controller/ktChildSlot.h"
#include "channel/ktHostChannel.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace cmdp {

class ktControllerChannel {
 public:
  ktControllerChannel() = default;
  ktControllerChannel(const ktControllerChannel&) = delete;
  ktControllerChannel& operator=(const ktControllerChannel&) = delete;

  // The controller's end: a worker waiting for the result event sees it set, and this pass is
  // its last.
  void WakeWorker() CMDP_EXCLUDES(lock);

  // The child's channel and the host's steps on it, destroyed once the controller has terminated
  // the child (its link, then the picture view, the result event, the picture mutex, the command
  // block, the command event and mutex). Its command block is touched under the command mutex and
  // re-created under `lock`, its picture view touched under the picture mutex and closed at
  // set-up under `lock`. The picture block is the child's: the host reads and writes it only
  // through the channel's copies, never through the view's address.
  ktHostChannel hostChannel;
  // Third in the controller's lock order (the worker's and the watchdog's come before it); the
  // child's own mutexes and the child slot's lock after it.
  platform::SharedMutex lock CMDP_ACQUIRED_BEFORE(ktChildSlot::lock_);
  // The number of the child whose channel the objects now are (see ktChildSlot::Install),
  // written under `lock` held exclusively.
  std::atomic<uint32_t> id{0};
};

}  // namespace cmdp
