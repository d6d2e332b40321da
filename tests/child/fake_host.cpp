/*
 * Drives the host's side of a channel from the calling thread, so a test decides when it is
 * served. Create makes a link pair and sends the objects at once, while CreateFor builds over a
 * launch's link and leaves the sending to Hand. Picture access goes through Pass, which holds the
 * picture mutex around one look at the header and one step on its copy. TakeAck and TakeFrame
 * repeat such passes through Poll, so a pass that fails counts as nothing found yet.
 */
#include "child/fake_host.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {

namespace {

constexpr uint32_t kMutexLimitMs = 5000;

// Polls `attempt` (one look each) until it reports done or the limit passes, waiting on the
// result event in short steps between looks, as the worker does.
bool Poll(ktHostChannel& channel, uint32_t limitMs, const std::function<bool()>& attempt) {
  const uint32_t start = platform::TickCount();
  const uint32_t limit = ScaledMs(limitMs);
  for (;;) {
    if (attempt()) return true;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32. Since the look comes first, a limit of 0 still gets one.
    if (platform::TickCount() - start >= limit) return false;
    if (!channel.WaitForResult(10)) platform::SleepMs(1);
  }
}

}  // namespace

uint32_t FakeChildPid() {
  static std::atomic<uint32_t> counter{0};
  // The top bit marks the id, 22 bits of the process id follow, and the low 8 count calls: process
  // 0x1234 gets 0x80123402 on its third call. The 257th call repeats the first id.
  return 0x80000000u | ((platform::CurrentProcessId() & 0x3FFFFFu) << 8) |
         (counter.fetch_add(1) & 0xFFu);
}

FakeHost::~FakeHost() { platform::LinkClose(childEnd_); }

bool FakeHost::Create(uint32_t childPid, uint32_t hostPid, Object skip) {
  platform::LinkClose(childEnd_);
  childEnd_ = nullptr;
  platform::LinkHandle hostEnd = nullptr;
  if (!platform::LinkCreatePair(childPid, &hostEnd, &childEnd_, &endpoint_)) return false;
  return channel_.Build(hostEnd, hostPid, skip) && channel_.Hand();
}

bool FakeHost::CreateFor(const platform::LaunchedProcess& launched, uint32_t hostPid) {
  platform::LinkClose(childEnd_);
  childEnd_ = nullptr;
  endpoint_ = 0;
  return channel_.Build(platform::LinkForChild(launched), hostPid);
}

bool FakeHost::Send(int32_t code, int32_t value, const void* payload, size_t size) {
  // The size is checked before it is narrowed to 32 bits, which could otherwise turn a huge size
  // into a small one.
  return size <= channel::kPayloadSize &&
         channel_.Send(code, value, payload, static_cast<uint32_t>(size), ScaledMs(kMutexLimitMs));
}

bool FakeHost::SendOpen(const std::string& path, int32_t value1, int32_t value2, char filler) {
  channel::OpenPayload p;
  std::memset(&p, filler, sizeof(p));
  p.zero = 0;
  p.value1 = value1;
  p.value2 = value2;
  // A path that does not fit is cut to leave room for the NUL.
  const size_t n = path.size() < sizeof(p.path) ? path.size() : sizeof(p.path) - 1;
  std::memcpy(p.path, path.data(), n);
  p.path[n] = '\0';
  return Send(channel::CMD_OPEN, channel::kPayloadSize, &p, sizeof(p));
}

bool FakeHost::CommandTaken() {
  return channel_.CmdEvent().WaitFor(0) == platform::WaitResult::kTimeout;
}

bool FakeHost::Pass(const std::function<void(channel::PictureHeader* h)>& step) {
  if (!channel_.TakePicture(ScaledMs(kMutexLimitMs))) return false;
  channel::PictureHeader h;
  const bool ok = channel_.Look(&h) == ktHostChannel::LookResult::kHeader;
  if (ok) {
    step(&h);
    channel_.EndPass(h);
  }
  channel_.ReleasePicture();
  return ok;
}

bool FakeHost::Look(const LookFn& fn) {
  bool written = true;
  const bool ok = Pass([&](channel::PictureHeader* h) {
    const channel::PictureHeader before = *h;
    fn(h);
    // An unchanged header is not written back. A changed one is written inside the step, while
    // Pass still holds the mutex.
    if (std::memcmp(&before, h, sizeof(before)) != 0) {
      written = channel_.PicView().Write(0, h, channel::kPictureHeaderSize);
    }
  });
  return ok && written;
}

bool FakeHost::TakeAck(int32_t code, uint32_t limitMs) {
  return Poll(channel_, limitMs, [&] {
    bool taken = false;
    Pass([&](channel::PictureHeader* h) { taken = channel_.TakeAck(h, code); });
    return taken;
  });
}

bool FakeHost::TakeFrame(Frame* out, uint32_t limitMs) {
  return Poll(channel_, limitMs, [&] {
    bool taken = false;
    Pass([&](channel::PictureHeader* h) {
      taken = channel_.TakeFrame(h, [&](uint32_t size) {
        out->data.resize(size);
        return out->data.data();
      });
      if (!taken) return;
      out->arg1 = h->frameArg1;
      out->arg2 = h->frameArg2;
      out->progress = h->progress;
      out->generation = h->generation;
    });
    return taken;
  });
}

channel::PictureHeader FakeHost::Header() {
  channel::PictureHeader copy{};
  Pass([&](channel::PictureHeader* h) { copy = *h; });
  return copy;
}

}  // namespace cmdp::test
