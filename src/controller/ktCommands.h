// ktCommands: commands on the wire. Writing a command into the command block, waiting for the
// child's acknowledgement, and the host-facing operations built from the two (Open, Run, Stop,
// Pause, SetFlag, SetValue, Seek, Probe). They own no state beyond what each thread's last
// command came to; they hold the channel's lock shared while they use its objects.
#pragma once

#include <cstdint>

#include "controller/ktControllerChannel.h"
#include "channel/ktHostChannel.h"
#include "ipc/ktNamedObject.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"

namespace cmdp {

class ktCmdProcessImpl;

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
  uint32_t sentTo = 0;    // the channel it was written into (see ktControllerChannel::id)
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

class ktCommands {
 public:
  explicit ktCommands(ktCmdProcessImpl& owner);
  ktCommands(const ktCommands&) = delete;
  ktCommands& operator=(const ktCommands&) = delete;

  int32_t Open(const wchar_t* path, int32_t value1, int32_t value2);
  bool Run();
  bool Stop();
  bool Pause();
  int32_t SetFlag(bool flag);
  int32_t SetValue(int32_t value);
  int32_t Seek(int32_t value);
  bool Probe();

  // Writes a command, once the watchdog is alive. `sentTo` (optional) receives the id of the
  // channel the command was written into (see ktControllerChannel::id).
  int32_t SendCommand(int32_t code, int32_t value, const void* payload,
                      uint32_t* sentTo = nullptr);
  int32_t WaitForAck(int32_t code, int32_t timeoutMs);

 private:
  // WaitForAck's wait itself: 1 when acknowledged.
  int32_t WaitForAckSteps(int32_t code, int32_t timeoutMs, const CommandReport& report);

  ktCmdProcessImpl& owner_;
  // The controller's channel, which the commands use only while they hold its lock (shared).
  ktControllerChannel& channel_;
  ktHostChannel& hostChannel CMDP_GUARDED_BY(channel_.lock);
};

}  // namespace cmdp
