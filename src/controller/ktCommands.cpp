// Commands: writing a command into the command block, waiting for the child's acknowledgement,
// and the host-facing operations built from the two.
#include "controller/ktCommands.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "channel/ktChannel.h"
#include "controller/ktAnsiTicks.h"
#include "controller/ktCmdProcessImpl.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "platform/thread.h"

namespace cmdp {

namespace {

constexpr uint32_t kCmdMutexLimitMs = COMMAND_MUTEX_LIMIT_MS;
constexpr int32_t kEventStepMs = ACK_EVENT_STEP_MS;

thread_local CommandReport thisThreadCommand;

}  // namespace

CommandReport& ThisThreadCommand() { return thisThreadCommand; }

ktCommands::ktCommands(ktCmdProcessImpl& owner)
    : owner_(owner),
      channel_(owner.channel),
      hostChannel(owner.channel.hostChannel) {}

int32_t ktCommands::SendCommand(int32_t code, int32_t value, const void* payload,
                                uint32_t* sentTo) {
  CommandReport& report = thisThreadCommand;
  report.code = code;
  report.outcome = CommandOutcome::kNoWatchdog;
  report.waitedMs = 0;
  if (!owner_.watchdog.Alive()) return 0;
  report.outcome = CommandOutcome::kNotSent;
  // A command with a payload carries the payload's length in `value`.
  if (payload != nullptr && value < 0) return 0;
  const uint32_t payloadSize = payload != nullptr ? static_cast<uint32_t>(value) : 0;
  platform::ReaderLock channel(channel_.lock);
  if (!hostChannel.Send(code, value, payload, payloadSize, kCmdMutexLimitMs)) return 0;
  report.sentTo = channel_.id.load();
  if (sentTo != nullptr) *sentTo = report.sentTo;
  return 1;
}

int32_t ktCommands::WaitForAck(int32_t code, int32_t timeoutMs) {
  CommandReport& report = thisThreadCommand;
  // A command issued from a window message during the wait (Windows) writes its own report.
  const CommandReport mine = report;
  const uint32_t start = platform::TickCount();
  const int32_t acked = WaitForAckSteps(code, timeoutMs, mine);
  report = mine;
  report.waitedMs = TicksSinceUnsigned(start, platform::TickCount());
  if (acked == 1) {
    report.outcome = CommandOutcome::kAcked;
  } else {
    // Looked at before the caller terminates a child that did not answer.
    report.outcome = owner_.slot.OfChannelGone(report.sentTo, &report) ? CommandOutcome::kLost
                                                                       : CommandOutcome::kNoAck;
  }
  return acked;
}

int32_t ktCommands::WaitForAckSteps(int32_t code, int32_t timeoutMs,
                                    const CommandReport& report) {
  platform::ReaderLock channel(channel_.lock);
  const uint32_t start = platform::TickCount();
  const int32_t slices = timeoutMs / kEventStepMs;
  int32_t i = 0;
  while (!hostChannel.WaitForResult(kEventStepMs)) {
    // The messages may run host code that issues another command on this thread; it takes the
    // lock itself, and a new worker may build its channel meanwhile.
    channel.Unlock();
    platform::PumpMessages();
    if (report.endOnLoss && owner_.slot.OfChannelGone(report.sentTo)) return 0;
    channel.Lock();
    ++i;
    if (i > slices) return 0;
  }
  if (timeoutMs <= 0) return 0;
  for (;;) {
    if (!hostChannel.TakePicture(static_cast<uint32_t>(timeoutMs))) return 0;
    if (code == channel::CMD_OPEN) owner_.stopping.store(false);
    channel::PictureHeader header;
    if (!hostChannel.ReadHeaderReopening(&header)) {
      hostChannel.ReleasePicture();
      return 0;
    }
    // Taken only once cleared: an acknowledgement left standing would be taken again by the
    // next wait for the same code.
    const bool acked = hostChannel.TakeAck(&header, code);
    hostChannel.ReleasePicture();
    const uint32_t now = platform::TickCount();
    if (acked) return 1;
    platform::YieldNow();
    if (TicksSinceSigned(start, now) >= timeoutMs) return 0;
  }
}

int32_t ktCommands::Open(const wchar_t* path, int32_t value1, int32_t value2) {
  if (path == nullptr) return 1;
  if (owner_.EnsureStarted() == 0) return 0;
  channel::OpenPayload payload;
  std::memset(&payload, 0, sizeof(payload));
  payload.zero = 0;
  payload.value1 = value1;
  payload.value2 = value2;
  bool ok = false;
  std::string ansi = ToAnsi(path, std::wcslen(path), &ok);
  // The path field holds 255 bytes and a NUL: a longer path is refused, not cut short.
  if (!ok || ansi.size() >= channel::kPathCapacity) return 0;
  std::memcpy(payload.path, ansi.data(), ansi.size());
  payload.path[ansi.size()] = '\0';
  uint32_t sentTo = 0;
  if (SendCommand(channel::CMD_OPEN, static_cast<int32_t>(channel::kPayloadSize), &payload,
                  &sentTo) == 0) {
    return 0;
  }
  owner_.progress.store(0);
  int32_t ack = WaitForAck(channel::CMD_OPEN, ACK_LIMIT_OPEN_MS);
  if (ack == 0) owner_.slot.KillIfStill(sentTo);
  return ack == 1 ? 1 : 0;
}

bool ktCommands::Run() {
  if (owner_.EnsureStarted() == 0 || owner_.state.load() == STATE_RUNNING) return true;
  uint32_t sentTo = 0;
  if (SendCommand(channel::CMD_RUN, 0, nullptr, &sentTo) == 0) return false;
  if (WaitForAck(channel::CMD_RUN, ACK_LIMIT_RUN_MS) == 1) {
    owner_.state.store(STATE_RUNNING);
    owner_.progress.store(0);
    return true;
  }
  owner_.slot.KillIfStill(sentTo);
  return false;
}

bool ktCommands::Stop() {
  owner_.state.store(STATE_STOPPED);
  owner_.stopping.store(true);
  uint32_t sentTo = 0;
  if (SendCommand(channel::CMD_STOP, 0, nullptr, &sentTo) == 0) return false;
  if (WaitForAck(channel::CMD_STOP, ACK_LIMIT_STOP_MS) == 1) {
    owner_.state.store(STATE_STOPPED);
    owner_.progress.store(0);
    return true;
  }
  owner_.slot.KillIfStill(sentTo);
  owner_.progress.store(0);
  return false;
}

bool ktCommands::Pause() {
  uint32_t sentTo = 0;
  if (SendCommand(channel::CMD_PAUSE, 0, nullptr, &sentTo) == 0) return false;
  if (WaitForAck(channel::CMD_PAUSE, ACK_LIMIT_PAUSE_MS) == 1) {
    owner_.state.store(STATE_PAUSED);
    return true;
  }
  owner_.slot.KillIfStill(sentTo);
  return false;
}

int32_t ktCommands::SetFlag(bool flag) {
  // A host built elsewhere may pass any non-zero byte for true: look at the byte itself.
  unsigned char raw = 0;
  std::memcpy(&raw, &flag, 1);
  if (SendCommand(channel::CMD_SET_FLAG, raw != 0 ? 1 : 0, nullptr) == 0) return 0;
  return WaitForAck(channel::CMD_SET_FLAG, ACK_LIMIT_SET_FLAG_MS);
}

int32_t ktCommands::SetValue(int32_t value) {
  if (SendCommand(channel::CMD_SET_VALUE, value, nullptr) == 0) return 0;
  return WaitForAck(channel::CMD_SET_VALUE, ACK_LIMIT_SET_VALUE_MS);
}

int32_t ktCommands::Seek(int32_t value) {
  if (SendCommand(channel::CMD_SEEK, value, nullptr) == 0) return 0;
  return WaitForAck(channel::CMD_SEEK, ACK_LIMIT_SEEK_MS);
}

bool ktCommands::Probe() {
  if (SendCommand(channel::CMD_PROBE, 0, nullptr) == 0) return false;
  return WaitForAck(channel::CMD_PROBE, ACK_LIMIT_PROBE_MS) == 0;
}

}  // namespace cmdp
