// The host's half of the channel without a controller, for testing children: the controller's
// own ktHostChannel, with polling and copies the tests can look at. It follows generation changes
// the way the controller's worker does (one step per look).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel/ktChannel.h"
#include "channel/ktHostChannel.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"

namespace cmdp::test {

class FakeHost {
 public:
  using Object = ktHostChannel::Object;

  ~FakeHost();
  // Makes the channel of `childPid` (all five objects but `skip`) with `hostPid` in the command
  // block, and hands it over a link of its own, whose child's end Endpoint() gives. False when
  // an object cannot be made.
  bool Create(uint32_t childPid, uint32_t hostPid, Object skip = ktHostChannel::kNone);
  // The same for a child launched suspended (`launched`), over its launch's link; Hand() then
  // sends the objects once the child has been resumed.
  bool CreateFor(const platform::LaunchedProcess& launched, uint32_t hostPid);
  bool Hand() { return channel_.Hand(); }
  uint32_t ChildPid() const { return channel_.ChildPid(); }
  // What ktChildChannel::Attach(endpoint, ...) takes to reach this channel.
  uint32_t Endpoint() const { return endpoint_; }
  // Closes the host's end of the link (and every object), as a host that has gone would.
  void Leave() { channel_.Close(); }

  // Writes a command under the command mutex and sets the command event before releasing it.
  bool Send(int32_t code, int32_t value, const void* payload = nullptr, size_t size = 0);
  // CMD_OPEN with the payload laid out as the controller lays it out; the bytes after the path's
  // NUL are filled with `filler` so that a reader who runs past the NUL is caught.
  bool SendOpen(const std::string& path, int32_t value1, int32_t value2, char filler = 'x');
  // True once the child has reset the command event (it has read the command).
  bool CommandTaken();

  // Runs `fn` on a copy of the current picture header under the picture mutex, after following
  // a generation change, and writes the copy back when `fn` changed it; false when no picture
  // section can be opened or the mutex is not had.
  using LookFn = std::function<void(channel::PictureHeader* h)>;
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
  uint32_t Generation() const { return channel_.Generation(); }
  const std::string& PictureName() const { return channel_.PicView().Name(); }

  ktNamedObject& CmdEvent() { return channel_.CmdEvent(); }
  ktNamedObject& CmdMutex() { return channel_.CmdMutex(); }
  ktNamedObject& PicMutex() { return channel_.PicMutex(); }
  ktNamedObject& ResEvent() { return channel_.ResEvent(); }

 private:
  // One pass as the worker makes it: under the picture mutex, a look at the header, `step` on
  // the copy (which the channel's calls keep as the header stands), and the pass's end. False
  // when the mutex is not had or the look finds no header.
  bool Pass(const std::function<void(channel::PictureHeader* h)>& step);

  platform::LinkHandle childEnd_ = nullptr;
  uint32_t endpoint_ = 0;
  ktHostChannel channel_;
};

// A process id for a channel run inside the test process, unique across concurrent test runs.
uint32_t FakeChildPid();

}  // namespace cmdp::test
