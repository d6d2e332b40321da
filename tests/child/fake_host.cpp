#include "child/fake_host.h"

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace cmdp::test {

namespace {

bool Take(ktNamedObject& mutex) {
  platform::WaitResult r = mutex.WaitFor(ScaledMs(5000));
  return r == platform::WaitResult::kSignaled || r == platform::WaitResult::kAbandoned;
}

// Polls `attempt` (one look each) until it reports done or the limit passes, waiting on the
// result event in short steps between looks, as the worker does.
bool Poll(ktNamedObject& resEvent, uint32_t limitMs, const std::function<bool()>& attempt) {
  const uint32_t start = platform::TickCount();
  const uint32_t limit = ScaledMs(limitMs);
  for (;;) {
    if (attempt()) return true;
    if (platform::TickCount() - start >= limit) return false;
    if (!resEvent.Wait(10)) platform::SleepMs(1);
  }
}

}  // namespace

uint32_t FakeChildPid() {
  static std::atomic<uint32_t> counter{0};
  return 0x80000000u | ((platform::CurrentProcessId() & 0x3FFFFFu) << 8) |
         (counter.fetch_add(1) & 0xFFu);
}

bool FakeHost::Create(uint32_t childPid, uint32_t hostPid, Object skip) {
  pid_ = childPid;
  generation_ = 0;
  picView_.Close();
  if (skip != kCmdEvent) {
    cmdEvent_.CreateNamedEvent(channel::CmdEventName(childPid).c_str());
    cmdEvent_.Reset();
    if (!cmdEvent_.IsValid()) return false;
  }
  if (skip != kCmdMutex) {
    cmdMutex_.CreateNamedMutex(channel::CmdMutexName(childPid).c_str());
    if (!cmdMutex_.IsValid()) return false;
  }
  if (skip != kCmdMemory) {
    cmdMemory_.Create(nullptr, channel::CmdMemoryName(childPid).c_str(), channel::kCommandBlockSize);
    auto* block = static_cast<channel::CommandBlock*>(cmdMemory_.View());
    if (block == nullptr) return false;
    std::memset(block, 0, 16);
    block->hostPid = hostPid;
  }
  if (skip != kPicMutex) {
    picMutex_.CreateNamedMutex(channel::PicMutexName(childPid).c_str());
    if (!picMutex_.IsValid()) return false;
  }
  if (skip != kResEvent) {
    resEvent_.CreateNamedEvent(channel::ResEventName(childPid).c_str());
    resEvent_.Reset();
    if (!resEvent_.IsValid()) return false;
  }
  return true;
}

bool FakeHost::Send(int32_t code, int32_t value, const void* payload, size_t size) {
  auto* block = static_cast<channel::CommandBlock*>(cmdMemory_.View());
  if (block == nullptr || size > channel::kPayloadSize || !Take(cmdMutex_)) return false;
  block->code = code;
  block->value = value;
  if (payload != nullptr) std::memcpy(block->payload, payload, size);
  cmdEvent_.Set();
  cmdMutex_.Release();
  return true;
}

bool FakeHost::SendOpen(const std::string& path, int32_t value1, int32_t value2, char filler) {
  channel::OpenPayload p;
  std::memset(&p, filler, sizeof(p));
  p.zero = 0;
  p.value1 = value1;
  p.value2 = value2;
  const size_t n = path.size() < sizeof(p.path) ? path.size() : sizeof(p.path) - 1;
  std::memcpy(p.path, path.data(), n);
  p.path[n] = '\0';
  return Send(channel::CMD_OPEN, channel::kPayloadSize, &p, sizeof(p));
}

bool FakeHost::CommandTaken() { return cmdEvent_.WaitFor(0) == platform::WaitResult::kTimeout; }

bool FakeHost::Look(const LookFn& fn) {
  if (!Take(picMutex_)) return false;
  bool ok = false;
  if (picView_.View() == nullptr) {
    picView_.Open(platform::kSectionRead | platform::kSectionWrite,
                  channel::PicMemoryName(pid_, generation_).c_str());
  }
  if (picView_.View() != nullptr && picView_.Size() >= channel::kPictureHeaderSize) {
    auto* h = static_cast<channel::PictureHeader*>(picView_.View());
    if (h->generation != generation_) {
      generation_ = h->generation;
      picView_.Open(platform::kSectionRead | platform::kSectionWrite,
                    channel::PicMemoryName(pid_, generation_).c_str());
      h = static_cast<channel::PictureHeader*>(picView_.View());
    }
    if (h != nullptr && picView_.Size() >= channel::kPictureHeaderSize) {
      fn(h, static_cast<uint8_t*>(picView_.View()), picView_.Size());
      if (h->status == 0 && h->pendingCount == 0) resEvent_.Reset();
      ok = true;
    }
  }
  picMutex_.Release();
  return ok;
}

bool FakeHost::TakeAck(int32_t code, uint32_t limitMs) {
  return Poll(resEvent_, limitMs, [&] {
    bool taken = false;
    Look([&](channel::PictureHeader* h, uint8_t*, uint32_t) {
      if (h->status == code) {
        h->status = 0;
        taken = true;
      }
    });
    return taken;
  });
}

bool FakeHost::TakeFrame(Frame* out, uint32_t limitMs) {
  return Poll(resEvent_, limitMs, [&] {
    bool taken = false;
    Look([&](channel::PictureHeader* h, uint8_t* block, uint32_t viewSize) {
      if (h->pendingCount <= 0 || h->frameSize == 0 || h->slotCount == 0 || h->readIndex < 0 ||
          static_cast<uint32_t>(h->readIndex) >= h->slotCount) {
        return;
      }
      const uint64_t at = channel::SlotOffset(static_cast<uint32_t>(h->readIndex), h->frameSize);
      if (at + h->frameSize > viewSize) return;
      out->data.assign(block + at, block + at + h->frameSize);
      out->arg1 = h->frameArg1;
      out->arg2 = h->frameArg2;
      out->progress = h->progress;
      out->generation = h->generation;
      h->readIndex = static_cast<int32_t>((static_cast<uint32_t>(h->readIndex) + 1) % h->slotCount);
      h->pendingCount -= 1;
      taken = true;
    });
    return taken;
  });
}

channel::PictureHeader FakeHost::Header() {
  channel::PictureHeader copy{};
  Look([&](channel::PictureHeader* h, uint8_t*, uint32_t) { copy = *h; });
  return copy;
}

}  // namespace cmdp::test
