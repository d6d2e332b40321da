// The host's half of the channel, built straight from the wrappers, for testing children without
// a controller: it makes the five objects, writes commands, takes acknowledgements and drains the
// ring, following generation changes the way the controller's worker does (one step per look).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"

namespace cmdp::test {

class FakeHost {
 public:
  enum Object { kCmdEvent, kCmdMutex, kCmdMemory, kPicMutex, kResEvent, kNone };

  // Makes the channel of `childPid` (all five objects but `skip`) with `hostPid` in the command
  // block. False when an object cannot be made.
  bool Create(uint32_t childPid, uint32_t hostPid, Object skip = kNone);
  uint32_t ChildPid() const { return pid_; }

  // Writes a command under the command mutex and sets the command event before releasing it.
  bool Send(int32_t code, int32_t value, const void* payload = nullptr, size_t size = 0);
  // CMD_OPEN with the payload laid out as the controller lays it out; the bytes after the path's
  // NUL are filled with `filler` so that a reader who runs past the NUL is caught.
  bool SendOpen(const std::string& path, int32_t value1, int32_t value2, char filler = 'x');
  // True once the child has reset the command event (it has read the command).
  bool CommandTaken();

  // Runs `fn` on the current picture header under the picture mutex, after following a
  // generation change; false when no picture section can be opened or the mutex is not had.
  // `viewSize` is the mapped size of the section.
  using LookFn = std::function<void(channel::PictureHeader* h, uint8_t* block, uint32_t viewSize)>;
  bool Look(const LookFn& fn);
  // Polls until `status` is `code`, then clears it. Ends each look as the worker ends a pass.
  bool TakeAck(int32_t code, uint32_t limitMs);
  // Polls until a frame is pending, then takes it as the worker does.
  struct Frame {
    std::vector<uint8_t> data;
    int32_t arg1 = 0, arg2 = 0, progress = 0;
    uint32_t generation = 0;
  };
  bool TakeFrame(Frame* out, uint32_t limitMs);
  channel::PictureHeader Header();  // a copy, zero when none can be read
  uint32_t Generation() const { return generation_; }
  const std::string& PictureName() const { return picView_.Name(); }

  ktNamedObject& CmdEvent() { return cmdEvent_; }
  ktNamedObject& CmdMutex() { return cmdMutex_; }
  ktNamedObject& PicMutex() { return picMutex_; }
  ktNamedObject& ResEvent() { return resEvent_; }

 private:
  uint32_t pid_ = 0;
  uint32_t generation_ = 0;
  ktNamedObject cmdEvent_, cmdMutex_, picMutex_, resEvent_;
  ktSharedMemory cmdMemory_;
  ktSharedMemoryView picView_;
};

// A process id for a channel run inside the test process, unique across concurrent test runs.
uint32_t FakeChildPid();

}  // namespace cmdp::test
