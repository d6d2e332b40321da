// ktChildSlot: the controller's last child. Its launch's handle, its number, whether this
// controller terminated it, and whether it is up.
//
// The handle stays open until the next launch has stored the next child (so that the id of the
// child Kill may reach cannot pass to another process), or until Close. Every look at the child
// asks that handle, never the child's id or anything under its name: the handle answers for this
// child alone, and needs no right over its process (a child that cannot be inspected, another
// user's or another pid namespace's, is watched as well as any other).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"

namespace cmdp {

struct CommandReport;

class ktChildSlot {
 public:
  // The launched child becomes the last child: returns its number (see ktControllerChannel::id).
  // The previous child's handle is closed, once its id is no longer in Pid() and so nothing can
  // reach it.
  uint32_t Install(const platform::LaunchedProcess& launched) CMDP_EXCLUDES(lock_);
  // Resumes `process` while it is still the last child (not replaced meanwhile).
  bool ResumeIfLast(platform::ProcessHandle process) CMDP_EXCLUDES(lock_);

  // KillChild: terminates the last child. A child terminated here no longer counts as up: Up()
  // drops to 0 and its worker does not raise it again, so that the next EnsureStarted waits for
  // the replacement instead of sending to the dead child's channel. Always 0.
  int32_t Kill() CMDP_EXCLUDES(lock_);
  // Kill, but only while the last child is still the one whose channel `channel` names
  // (SendCommand's `sentTo`): a command that went to a child since replaced must not cost the
  // replacement, which never received it, its life.
  int32_t KillIfStill(uint32_t channel) CMDP_EXCLUDES(lock_);
  bool Killed() CMDP_EXCLUDES(lock_);

  // True once the last child has ended (or there is none). Asked by the worker, the only thread
  // that replaces or closes the handle while a worker runs.
  bool Gone() CMDP_EXCLUDES(lock_);
  // True once the child whose channel `channel` names has ended or been replaced. With a report,
  // records there how it ended when that can still be told.
  bool OfChannelGone(uint32_t channel, CommandReport* report = nullptr) CMDP_EXCLUDES(lock_);
  // How the last child ended, once it has (false while it runs, when there is none, or when it
  // cannot be told); `killed` says whether this controller terminated it.
  bool LastEnd(platform::ProcessEnd* end, bool* killed) CMDP_EXCLUDES(lock_);

  // `started`: 1 once the last child has been up for more than a second.
  int32_t Up() const { return started_.load(); }
  // The worker's child has been up for more than a second: Up() becomes 1, unless Kill has
  // terminated it. Counted in ReadyCount when it was 0.
  void MarkUp() CMDP_EXCLUDES(lock_);
  void MarkDown() { started_.store(0); }
  // Children that have come up (Up() going from 0 to 1). A child that vanishes at once holds Up()
  // at 1 only for a moment, which a poll of Up() alone can miss.
  uint32_t ReadyCount() const { return readyCount_.load(); }
  uint32_t Pid() const { return pid_.load(); }

  // The controller's end: terminates the last child, waits a while for it to be gone, and closes
  // its handle.
  void Close() CMDP_EXCLUDES(lock_);

 private:
  // They name lock_ in the lock order.
  friend class ktCmdProcessImpl;
  friend class ktControllerChannel;
  friend class ktWatchdog;
  friend class ktWorker;

  // Both kills: terminates the last child and marks it killed.
  void TerminateLocked() CMDP_REQUIRES(lock_);

  // Taken last of the controller's locks (after the channel's and the child's own mutexes):
  // Kill (any thread) must never use a handle the worker's next launch has just closed.
  platform::Mutex lock_;
  platform::ProcessHandle process_ CMDP_GUARDED_BY(lock_) = nullptr;
  // Counts launches: the last child's number.
  uint32_t id_ CMDP_GUARDED_BY(lock_) = 0;
  // Set when Kill has terminated the last child, cleared by the next launch. The worker of a
  // terminated child no longer marks it up.
  bool killed_ CMDP_GUARDED_BY(lock_) = false;
  std::atomic<uint32_t> pid_{0};
  std::atomic<int32_t> started_{0};
  std::atomic<uint32_t> readyCount_{0};
};

}  // namespace cmdp
