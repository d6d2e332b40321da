// The child's half of the channel, over the same wrappers and platform layer the controller uses.
#include "ktChildChannel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "channel/ktChannel.h"
#include "channel/ktRing.h"
#include "child/ktChildChannelRaw.h"
#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "platform/clock.h"
#include "platform/copy.h"
#include "platform/link.h"
#include "platform/process.h"

namespace {

using cmdp::ktNamedObject;
using cmdp::ktSharedMemory;
using cmdp::ktSharedMemoryView;
namespace channel = cmdp::channel;
namespace platform = cmdp::platform;

constexpr uint32_t kDefaultLockLimitMs = 5000;
// How long Attach waits for the objects the host hands over the link: the host sends them as
// soon as the child's executable has started, well before the child can ask.
constexpr uint32_t kHandLimitMs = 5000;
// Older sections a host that has not caught up might still be reading. Beyond this many, the
// oldest goes: a host that far behind has stopped reading.
constexpr size_t kMaxRetired = 8;
// Sleeps while waiting for the host, growing to this: it drains one frame per worker pass.
constexpr uint32_t kMaxBackoffMs = 8;
// While it waits for a free slot, Publish yields for this long, then sleeps from kFirstSleep up,
// doubling to kMaxSleep. Below a millisecond, and for frames below kCommandFirstBytes, a sleep is
// a wait for the host's next release of the picture mutex, where the platform has one, which
// ends as soon as the host has taken a frame.
constexpr std::chrono::microseconds kYieldBeforeSleep{200};
constexpr std::chrono::microseconds kFirstSleep{100};
constexpr std::chrono::microseconds kMaxSleep{8000};
// After a yield that came back late (the processor had another thread to run), Publish counts
// the processor as shared and goes straight to the waits for the host's release for this long.
constexpr std::chrono::milliseconds kSharedFor{20};
// From this frame size on, Publish copies without holding the picture mutex.
constexpr uint32_t kUnlockedCopyBytes = 64 * 1024;
// From this frame size on, a copy takes long enough (a tenth of a millisecond and more) that a
// command that has come in is let through first.
constexpr uint32_t kCommandFirstBytes = 1024 * 1024;
// Such a copy outside the mutex goes in steps of this many bytes (some 20 us each), and a command
// that has come in meanwhile goes before the rest, where the platform can look for one without a
// system call. A wait for room shorter than a millisecond looks as often.
constexpr uint32_t kCopyStepBytes = 256 * 1024;
constexpr std::chrono::microseconds kCommandLookEvery{50};

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

// One picture section the child made.
struct Picture {
  ktSharedMemory memory;
  uint32_t generation = 0;
  uint32_t frameSize = 0;
  uint32_t slotCount = 0;

  channel::PictureHeader* Header() const {
    return static_cast<channel::PictureHeader*>(memory.View());
  }
  uint8_t* Slot(uint32_t i) const {
    return static_cast<uint8_t*>(memory.View()) + channel::SlotOffset(i, frameSize);
  }
};

void CopyIntoSlot(const Picture& pic, uint32_t slot, const void* frame, uint32_t size) {
  uint8_t* dst = pic.Slot(slot);
  platform::CopyFrame(dst, frame, size);
  if (size < pic.frameSize) std::memset(dst + size, 0, pic.frameSize - size);
}

// Holds a mutex for one scope. Abandonment counts as taken: the previous owner (the host) is
// dead, and the words we are about to write are checked before use anyway.
class Hold {
 public:
  Hold(ktNamedObject& mutex, uint32_t limitMs) : mutex_(mutex) {
    result_ = mutex_.WaitFor(limitMs);
    held_ = result_ == platform::WaitResult::kSignaled ||
            result_ == platform::WaitResult::kAbandoned;
  }
  ~Hold() {
    if (held_) mutex_.Release();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool Held() const { return held_; }
  ktChildResult Failure() const {
    return result_ == platform::WaitResult::kTimeout ? ktChildResult::kTimeout
                                                     : ktChildResult::kFailed;
  }

 private:
  ktNamedObject& mutex_;
  platform::WaitResult result_ = platform::WaitResult::kFailed;
  bool held_ = false;
};

std::string LockError(const ktNamedObject& mutex, ktChildResult r) {
  return (r == ktChildResult::kTimeout ? "timed out waiting for " : "cannot take ") +
         Quoted(mutex.Name().c_str());
}

bool CheckGeometry(uint32_t frameSize, uint32_t slotCount, std::string* error) {
  if (frameSize == 0 || slotCount == 0) {
    SetError(error, "a picture section needs a frame size and a slot count above 0 (got " +
                        std::to_string(frameSize) + " x " + std::to_string(slotCount) + ")");
    return false;
  }
  if (channel::PictureBlockSize(frameSize, slotCount) > channel::kPictureBlockMaxBytes) {
    SetError(error, "a picture section of " + std::to_string(slotCount) + " slots of " +
                        std::to_string(frameSize) + " bytes is over the " +
                        std::to_string(channel::kPictureBlockMaxBytes >> 20) +
                        " MiB a controller maps");
    return false;
  }
  return true;
}

// Creates section `generation` with a fresh header and hands it to the host over `link`. The
// header is written before the section is handed, so no lock is needed yet; the caller announces
// it under the picture mutex.
bool MakePicture(platform::LinkHandle link, uint32_t pid, uint32_t generation, uint32_t frameSize,
                 uint32_t slotCount, Picture* out, std::string* error) {
  if (!CheckGeometry(frameSize, slotCount, error)) return false;
  const auto name = channel::PicMemoryName(pid, generation);
  const uint32_t size = static_cast<uint32_t>(channel::PictureBlockSize(frameSize, slotCount));
  out->memory.Adopt(platform::LinkCreateSection(link, name.c_str(), size, generation),
                    name.c_str(), size);
  if (out->memory.View() == nullptr) {
    out->memory.Close();
    platform::LinkFlush(link);  // drops what was queued
    // A section that is there before we make it is another process's (Windows, where the name is
    // anyone's to take): nothing is published into it, and the host never hears of it.
    if (platform::LinkNameTaken(link)) {
      SetError(error, "the picture section " + Quoted(name.c_str()) +
                          " exists already: another process made it, and nothing is published "
                          "into it");
    } else {
      SetError(error, "cannot create the picture section " + Quoted(name.c_str()) + " of " +
                          std::to_string(size) + " bytes");
    }
    return false;
  }
  channel::PictureHeader fresh{};
  fresh.frameSize = frameSize;
  fresh.generation = generation;
  fresh.slotCount = slotCount;
  std::memcpy(out->Header(), &fresh, sizeof(fresh));
  if (!platform::LinkFlush(link)) {
    out->memory.Close();
    SetError(error, "cannot hand the picture section " + Quoted(name.c_str()) +
                        " to the host: the link to it is closed or full");
    return false;
  }
  out->generation = generation;
  out->frameSize = frameSize;
  out->slotCount = slotCount;
  return true;
}

// Refuses a frame the current picture section cannot take (none made yet, no bytes given, too
// large for a slot); kOk when it fits.
ktChildResult CheckFrame(const Picture* pic, const void* frame, uint32_t size,
                         std::string* error) {
  if (pic == nullptr) {
    SetError(error, "no picture section: CreatePicture comes first");
    return ktChildResult::kRejected;
  }
  if (size > pic->frameSize || (frame == nullptr && size != 0)) {
    SetError(error, frame == nullptr ? "no frame given"
                                     : "a frame of " + std::to_string(size) +
                                           " bytes does not fit a slot of " +
                                           std::to_string(pic->frameSize) + " bytes");
    return ktChildResult::kRejected;
  }
  return ktChildResult::kOk;
}

// The header fields a published frame sets beside its bytes.
struct FrameFields {
  int32_t arg1;
  int32_t arg2;
  int32_t progress;
};

// Publish's wait for a free slot, from its start up to `limitMs`.
//
// A host that drains the ring frees a slot within microseconds, so the wait first yields: a
// sleep and its wake-up per frame would cost more than the frame. But while other threads want
// this processor a yield only hands it around, and the processor it takes from them is the one
// the hosts' workers need to drain their rings: then, and once the yields are over, the wait
// sleeps until the host next lets the picture mutex go (after each frame it takes), up to a
// limit that grows. `*sharedUntil` carries the finding that the processor is shared from one
// Publish to the next. Not for frames of kCommandFirstBytes and more (`watchHost` false): the
// host takes a tenth of a millisecond and more to copy one, so a short sleep costs little, and
// waking at each of its releases made commands wait longer (the slowest 1% of commands while
// 8 MiB frames stream took 3.7 to 4.0 ms against 3.0 to 3.2 ms).
class SlotWait {
 public:
  using Clock = std::chrono::steady_clock;

  SlotWait(uint32_t limitMs, bool watchHost, std::atomic<Clock::rep>* sharedUntil)
      : limitMs_(limitMs),
        start_(platform::TickCount()),
        yieldUntil_(Clock::now() + kYieldBeforeSleep),
        watchHost_(watchHost),
        sharedUntil_(sharedUntil) {}

  // Waits a little before the next look at the ring: through `watch` (the host's next release,
  // limited in microseconds; kFailed where there is no such wait) or `sleep` (which may end
  // early). False once the limit has passed.
  template <typename Watch, typename Sleep>
  bool Pause(Watch watch, Sleep sleep) {
    const uint32_t waited = platform::TickCount() - start_;
    if (waited >= limitMs_) return false;
    const auto left = std::chrono::milliseconds(limitMs_ - waited);
    const Clock::time_point now = Clock::now();
    if (now < yieldUntil_ && !(watchHost_ && Shared(now))) {
      if (platform::YieldNow()) {
        sharedUntil_->store((now + kSharedFor).time_since_epoch().count(),
                            std::memory_order_relaxed);
      }
      return true;
    }
    if (watchHost_ && sleepFor_ < std::chrono::milliseconds(1)) {
      const auto limit = std::min<std::chrono::microseconds>(sleepFor_, left);
      const platform::WaitResult r = watch(static_cast<uint32_t>(limit.count()));
      if (r != platform::WaitResult::kFailed) {
        slept_ = true;
        if (r == platform::WaitResult::kTimeout) Grow();
        return true;
      }
      // No such wait here: yield, then sleep, as where the processor is not shared.
      if (now < yieldUntil_) {
        platform::YieldNow();
        return true;
      }
    }
    sleep(std::min<std::chrono::microseconds>(sleepFor_, left));
    slept_ = true;
    Grow();
    return true;
  }

  // Whether a wait so far has slept rather than only yielded.
  bool Slept() const { return slept_; }

 private:
  bool Shared(Clock::time_point now) const {
    return now.time_since_epoch().count() < sharedUntil_->load(std::memory_order_relaxed);
  }
  void Grow() { sleepFor_ = std::min<std::chrono::microseconds>(sleepFor_ * 2, kMaxSleep); }

  const uint32_t limitMs_;
  const uint32_t start_;
  const Clock::time_point yieldUntil_;
  const bool watchHost_;
  std::atomic<Clock::rep>* const sharedUntil_;
  std::chrono::microseconds sleepFor_ = kFirstSleep;
  bool slept_ = false;
};

}  // namespace

struct ktChildChannel::Impl {
  bool attached = false;
  // The link to the host: how the objects came, how picture sections go, and whether the host is
  // still there.
  platform::LinkHandle link = nullptr;
  uint32_t pid = 0;
  uint32_t hostPid = 0;
  std::atomic<uint32_t> lockLimitMs{kDefaultLockLimitMs};
  std::atomic<bool> copyOutsideLock{false};
  // The thread that reads commands and the commands it has read (the command side), and that
  // count when Publish last gave way to a waiting command (the picture side). Publish gives way
  // only on the thread that reads commands, and once per command, so a child that reads no
  // commands is not made to spin.
  std::atomic<std::thread::id> commandThread{};
  std::atomic<uint32_t> commandsRead{0};
  uint32_t commandsReadAtGiveWay = UINT32_MAX;
  // Until when Publish counts its processor as shared with other threads (SlotWait).
  std::atomic<SlotWait::Clock::rep> sharedUntil{0};

  ktNamedObject cmdEvent;
  ktNamedObject cmdMutex;
  ktSharedMemoryView cmdMemory;
  ktNamedObject picMutex;
  ktNamedObject resEvent;

  // Picture side.
  std::unique_ptr<Picture> current;
  std::vector<std::unique_ptr<Picture>> retired;
  // What the current section should show if the host has not touched it since our last write;
  // any difference means the host reads this section, so older ones can go.
  int32_t pendingWritten = 0;
  // The slot after the frame Publish last counted, when the ring had room for it then (-1: none,
  // or the section has changed since). It stays free until we count the next frame: the host
  // reads at readIndex and only ever moves readIndex on as it lowers the count, so
  // readIndex + pendingCount, the next frame's slot, stays where it was. A large frame is copied
  // there before the mutex is taken at all (SetCopyOutsideLock).
  int32_t nextFreeSlot = -1;
  bool reportUnread = false;
  bool hostOnCurrent = false;

  uint32_t LockLimit() const { return lockLimitMs.load(std::memory_order_relaxed); }

  // Under the picture mutex, with the current header.
  void NoteHost(const channel::PictureHeader* h) {
    if (h->pendingCount < pendingWritten) hostOnCurrent = true;
    if (reportUnread && h->status == 0) hostOnCurrent = true;
    if (h->status == 0) reportUnread = false;
    pendingWritten = h->pendingCount;
  }

  // Outside the picture mutex: unmapping needs no lock.
  void DropRetiredOnceHostMoved() {
    if (hostOnCurrent && !retired.empty()) retired.clear();
  }

  ktChildResult Report(int32_t status, uint32_t waitFreeMs, std::string* error);

  // One look at the ring under the picture mutex, for Publish: the frame is written into the
  // next free slot and counted (kWritten), or that slot is handed back in `*freeSlot` to be
  // filled without the mutex (kStage), or the ring is full (kFull), or a command has come in
  // that goes before a large copy (kGiveWay). kFailed: the mutex could not be taken or the
  // header is not consistent; `*failure` and `*error` say which.
  enum class Placed { kWritten, kStage, kFull, kGiveWay, kFailed };
  Placed PlaceFrame(const void* frame, uint32_t size, const FrameFields& fields, bool copyUnlocked,
                    int32_t staged, int32_t* freeSlot, ktChildResult* failure, std::string* error);

  // Whether Publish, finding the ring full, should return now because a command has come in
  // that this thread may be the one to read. Otherwise it waits up to `sleep` for room, waking
  // early when a command comes in.
  bool MayGiveWay() const {
    return commandThread.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
           commandsRead.load(std::memory_order_acquire) != commandsReadAtGiveWay;
  }
  bool CommandWaiting() {
    if (!MayGiveWay() || cmdEvent.WaitFor(0) != platform::WaitResult::kSignaled) return false;
    commandsReadAtGiveWay = commandsRead.load(std::memory_order_acquire);
    return true;
  }
  // CommandWaiting, by a look that costs no system call; false where there is none.
  bool CommandSeenCheaply() {
    if (!MayGiveWay() || cmdEvent.Peek() != platform::WaitResult::kSignaled) return false;
    commandsReadAtGiveWay = commandsRead.load(std::memory_order_acquire);
    return true;
  }
  // Copies a frame into a slot the host does not read (not yet counted), in steps for a large
  // one; false, with the copy left unfinished, when a command came in that goes first. The slot
  // stays free, so the next Publish of the frame starts it again.
  bool CopyUnlessCommand(const Picture& pic, uint32_t slot, const void* frame, uint32_t size) {
    if (size < kCommandFirstBytes) {
      CopyIntoSlot(pic, slot, frame, size);
      return true;
    }
    uint8_t* dst = pic.Slot(slot);
    const auto* src = static_cast<const uint8_t*>(frame);
    for (uint32_t done = 0; done < size;) {
      if (done != 0 && CommandSeenCheaply()) return false;
      const uint32_t step = std::min(kCopyStepBytes, size - done);
      platform::CopyFrame(dst + done, src + done, step, size);
      done += step;
    }
    if (size < pic.frameSize) std::memset(dst + size, 0, pic.frameSize - size);
    return true;
  }
  void WaitForRoom(std::chrono::microseconds sleep) {
    if (MayGiveWay() && sleep >= std::chrono::milliseconds(1)) {
      cmdEvent.WaitFor(static_cast<uint32_t>(sleep.count() / 1000));
      return;
    }
    if (MayGiveWay() && cmdEvent.Peek() != platform::WaitResult::kFailed) {
      // Shorter than the event's wait can be: look in short steps, where looking is cheap.
      const auto until = std::chrono::steady_clock::now() + sleep;
      for (auto now = std::chrono::steady_clock::now(); now < until;
           now = std::chrono::steady_clock::now()) {
        if (cmdEvent.Peek() == platform::WaitResult::kSignaled) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kCommandLookEvery, until - now));
      }
      return;
    }
    std::this_thread::sleep_for(sleep);
  }
};

ktChildChannel::ktChildChannel() : impl_(new (std::nothrow) Impl) {}

ktChildChannel::~ktChildChannel() { Close(); }

bool ktChildChannel::IsAttached() const { return impl_ != nullptr && impl_->attached; }
uint32_t ktChildChannel::Pid() const { return impl_ != nullptr ? impl_->pid : 0; }
uint32_t ktChildChannel::HostPid() const { return impl_ != nullptr ? impl_->hostPid : 0; }

uint32_t ktChildChannel::Generation() const {
  return impl_ != nullptr && impl_->current ? impl_->current->generation : 0;
}
uint32_t ktChildChannel::FrameSize() const {
  return impl_ != nullptr && impl_->current ? impl_->current->frameSize : 0;
}
uint32_t ktChildChannel::SlotCount() const {
  return impl_ != nullptr && impl_->current ? impl_->current->slotCount : 0;
}

void ktChildChannel::SetLockLimit(uint32_t ms) {
  if (impl_ != nullptr) impl_->lockLimitMs.store(ms, std::memory_order_relaxed);
}

void ktChildChannel::SetCopyOutsideLock(bool on) {
  if (impl_ != nullptr) impl_->copyOutsideLock.store(on, std::memory_order_relaxed);
}

void ktChildChannel::Close() {
  if (impl_ == nullptr) return;
  impl_->retired.clear();
  impl_->current.reset();
  impl_->nextFreeSlot = -1;
  impl_->resEvent.Close();
  impl_->picMutex.Close();
  impl_->cmdMemory.Close();
  impl_->cmdMutex.Close();
  impl_->cmdEvent.Close();
  platform::LinkClose(impl_->link);
  impl_->link = nullptr;
  impl_->attached = false;
  impl_->pid = 0;
  impl_->hostPid = 0;
  impl_->pendingWritten = 0;
  impl_->reportUnread = false;
  impl_->hostOnCurrent = false;
}

bool ktChildChannel::Attach(std::string* error) {
  if (impl_ == nullptr) {
    SetError(error, "out of memory");
    return false;
  }
  Close();
  std::string why;
  platform::LinkHandle link = platform::LinkFromLaunch(&why);
  if (link == nullptr) {
    SetError(error, "no channel: " + why);
    return false;
  }
  return AttachOver(link, error);
}

bool ktChildChannel::Attach(uint32_t endpoint, std::string* error) {
  if (impl_ == nullptr) {
    SetError(error, "out of memory");
    return false;
  }
  Close();
  std::string why;
  platform::LinkHandle link = platform::LinkFromEndpoint(endpoint, &why);
  if (link == nullptr) {
    SetError(error, "no channel: " + why);
    return false;
  }
  return AttachOver(link, error);
}

bool ktChildChannel::AttachOver(void* handle, std::string* error) {
  Impl& c = *impl_;
  auto* link = static_cast<platform::LinkHandle>(handle);
  c.link = link;
  // Everything comes in the host's one message; its arrival also says which id the names carry.
  platform::LinkAwait(link, kHandLimitMs);
  const uint32_t pid = platform::LinkChannelId(link);
  const auto cmdEventName = channel::CmdEventName(pid);
  const auto cmdMutexName = channel::CmdMutexName(pid);
  const auto cmdMemoryName = channel::CmdMemoryName(pid);
  const auto picMutexName = channel::PicMutexName(pid);
  const auto resEventName = channel::ResEventName(pid);
  c.cmdEvent.Adopt(
      platform::LinkTakeEvent(link, cmdEventName.c_str(), channel::kTagCmdEvent, 0),
      cmdEventName.c_str());
  c.cmdMutex.Adopt(
      platform::LinkTakeMutex(link, cmdMutexName.c_str(), channel::kTagCmdMutex, 0),
      cmdMutexName.c_str());
  {
    platform::SectionHandle block =
        platform::LinkTakeSection(link, cmdMemoryName.c_str(), channel::kTagCmdMemory, 0);
    c.cmdMemory.Adopt(block, platform::kSectionRead | platform::kSectionWrite,
                      cmdMemoryName.c_str(), 0);
  }
  c.picMutex.Adopt(platform::LinkTakeMutex(link, picMutexName.c_str(), channel::kTagPicMutex, 0),
                   picMutexName.c_str());
  c.resEvent.Adopt(platform::LinkTakeEvent(link, resEventName.c_str(), channel::kTagResEvent, 0),
                   resEventName.c_str());

  const char* missing = !c.cmdEvent.IsValid()           ? cmdEventName.c_str()
                        : !c.cmdMutex.IsValid()         ? cmdMutexName.c_str()
                        : c.cmdMemory.View() == nullptr ? cmdMemoryName.c_str()
                        : !c.picMutex.IsValid()         ? picMutexName.c_str()
                        : !c.resEvent.IsValid()         ? resEventName.c_str()
                                                        : nullptr;
  if (missing != nullptr) {
    SetError(error, "no channel object " + Quoted(missing) +
                        ": the host handed none (is this process started by a controller?)");
    Close();
    return false;
  }
  if (c.cmdMemory.Size() < channel::kCommandBlockSize) {
    SetError(error, "the command block " + Quoted(cmdMemoryName.c_str()) + " holds " +
                        std::to_string(c.cmdMemory.Size()) + " bytes, not " +
                        std::to_string(channel::kCommandBlockSize));
    Close();
    return false;
  }
  {
    Hold hold(c.cmdMutex, c.LockLimit());
    if (!hold.Held()) {
      SetError(error, LockError(c.cmdMutex, hold.Failure()));
      Close();
      return false;
    }
    c.hostPid = static_cast<const channel::CommandBlock*>(c.cmdMemory.View())->hostPid;
  }
  c.pid = pid;
  c.attached = true;
  return true;
}

bool ktChildChannel::CreatePicture(uint32_t frameSize, uint32_t slotCount, std::string* error) {
  if (!IsAttached()) {
    SetError(error, "not attached to a channel");
    return false;
  }
  if (impl_->current) {
    SetError(error, "the picture section exists already; SwitchGeneration makes another");
    return false;
  }
  auto pic = std::unique_ptr<Picture>(new (std::nothrow) Picture);
  if (!pic || !MakePicture(impl_->link, impl_->pid, 0, frameSize, slotCount, pic.get(), error)) {
    return false;
  }
  impl_->current = std::move(pic);
  impl_->nextFreeSlot = -1;
  impl_->pendingWritten = 0;
  impl_->reportUnread = false;
  impl_->hostOnCurrent = false;
  return true;
}

ktChildResult ktChildChannel::WaitCommand(uint32_t timeoutMs, ktChildCommand* out,
                                          std::string* error) {
  if (!IsAttached() || out == nullptr) {
    SetError(error, out == nullptr ? "no place for the command" : "not attached to a channel");
    return ktChildResult::kFailed;
  }
  Impl& c = *impl_;
  c.commandThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  switch (c.cmdEvent.WaitFor(timeoutMs)) {
    case platform::WaitResult::kSignaled:
      break;
    case platform::WaitResult::kTimeout:
      return ktChildResult::kTimeout;
    default:
      SetError(error, "cannot wait on " + Quoted(c.cmdEvent.Name().c_str()));
      return ktChildResult::kFailed;
  }
  channel::CommandBlock block;
  {
    Hold hold(c.cmdMutex, c.LockLimit());
    // The event stays set, so the command is read on a later call.
    if (!hold.Held()) {
      SetError(error, LockError(c.cmdMutex, hold.Failure()));
      return hold.Failure();
    }
    std::memcpy(&block, c.cmdMemory.View(), sizeof(block));
    c.cmdEvent.Reset();
  }
  c.commandsRead.fetch_add(1, std::memory_order_acq_rel);

  *out = ktChildCommand();
  out->code = block.code;
  out->value = block.value;
  if (block.code != channel::CMD_OPEN) return ktChildResult::kOk;

  channel::OpenPayload payload;
  std::memcpy(&payload, block.payload, sizeof(payload));
  constexpr int32_t kPathOffset = static_cast<int32_t>(offsetof(channel::OpenPayload, path));
  if (block.value <= kPathOffset || block.value > static_cast<int32_t>(channel::kPayloadSize)) {
    SetError(error, "CMD_OPEN with a payload of " + std::to_string(block.value) +
                        " bytes: it must hold the two values and a path with its NUL (" +
                        std::to_string(channel::kPayloadSize) + " bytes)");
    return ktChildResult::kRejected;
  }
  out->value1 = payload.value1;
  out->value2 = payload.value2;
  const size_t room = std::min<size_t>(static_cast<size_t>(block.value - kPathOffset),
                                       sizeof(payload.path));
  const void* nul = std::memchr(payload.path, '\0', room);
  if (nul == nullptr) {
    SetError(error, "CMD_OPEN path has no NUL within its " + std::to_string(room) + " bytes");
    return ktChildResult::kRejected;
  }
  out->path.assign(payload.path, static_cast<const char*>(nul) - payload.path);
  return ktChildResult::kOk;
}

ktChildResult ktChildChannel::Impl::Report(int32_t status, uint32_t waitFreeMs,
                                           std::string* error) {
  if (!current) {
    SetError(error, "no picture section: CreatePicture comes first");
    return ktChildResult::kRejected;
  }
  const uint32_t start = platform::TickCount();
  uint32_t backoff = 1;
  for (;;) {
    {
      Hold hold(picMutex, LockLimit());
      if (!hold.Held()) {
        SetError(error, LockError(picMutex, hold.Failure()));
        return hold.Failure();
      }
      channel::PictureHeader* h = current->Header();
      NoteHost(h);
      const uint32_t waited = platform::TickCount() - start;
      if (h->status == 0 || waited >= waitFreeMs) {
        h->status = status;
        reportUnread = true;
        resEvent.Set();
        break;
      }
    }
    DropRetiredOnceHostMoved();
    platform::SleepMs(backoff);
    backoff = std::min(backoff * 2, kMaxBackoffMs);
  }
  DropRetiredOnceHostMoved();
  return ktChildResult::kOk;
}

bool ktChildChannel::Acknowledge(int32_t code, uint32_t waitFreeMs) {
  return IsAttached() && impl_->Report(code, waitFreeMs, nullptr) == ktChildResult::kOk;
}

bool ktChildChannel::ReportFinished(uint32_t waitFreeMs) {
  return IsAttached() && impl_->Report(CHILD_FINISHED, waitFreeMs, nullptr) == ktChildResult::kOk;
}

bool ktChildChannel::ReportExit() {
  return IsAttached() && impl_->Report(CHILD_EXIT, 0, nullptr) == ktChildResult::kOk;
}

bool ktChildChannel::SetProgress(int32_t progress) {
  if (!IsAttached() || !impl_->current) return false;
  Impl& c = *impl_;
  {
    Hold hold(c.picMutex, c.LockLimit());
    if (!hold.Held()) return false;
    channel::PictureHeader* h = c.current->Header();
    c.NoteHost(h);
    h->progress = progress;
    c.resEvent.Set();
  }
  c.DropRetiredOnceHostMoved();
  return true;
}

ktChildResult ktChildChannel::Publish(const void* frame, uint32_t size, int32_t frameArg1,
                                      int32_t frameArg2, int32_t progress, uint32_t waitMs,
                                      std::string* error) {
  if (!IsAttached()) {
    SetError(error, "not attached to a channel");
    return ktChildResult::kFailed;
  }
  Impl& c = *impl_;
  const ktChildResult refused = CheckFrame(c.current.get(), frame, size, error);
  if (refused != ktChildResult::kOk) return refused;
  Picture& pic = *c.current;
  SlotWait wait(waitMs, size < kCommandFirstBytes, &c.sharedUntil);
  // When asked (SetCopyOutsideLock), large frames are copied into their slot without the picture
  // mutex, so that the host's copy of the previous frame and ours run at the same time. The slot
  // after the pending ones stays free until we raise the count: the host only ever reads at
  // readIndex and lowers the count, which keeps readIndex + pendingCount where it was.
  const bool copyUnlocked =
      c.copyOutsideLock.load(std::memory_order_relaxed) && size >= kUnlockedCopyBytes;
  int32_t staged = -1;  // the slot that already holds this frame
  const FrameFields fields{frameArg1, frameArg2, progress};
  if (copyUnlocked && c.nextFreeSlot >= 0 &&
      static_cast<uint32_t>(c.nextFreeSlot) < pic.slotCount) {
    // A command already waiting goes before the copy, as below.
    if (size >= kCommandFirstBytes && c.CommandWaiting()) return ktChildResult::kTimeout;
    if (!c.CopyUnlessCommand(pic, static_cast<uint32_t>(c.nextFreeSlot), frame, size)) {
      return ktChildResult::kTimeout;
    }
    staged = c.nextFreeSlot;
  }
  c.nextFreeSlot = -1;
  for (;;) {
    // A one-thread child reads its commands between frames: while the host does not drain the
    // ring (its worker sleeps a whole pass after one that found no frame, or copies a large
    // frame per pass), a command would wait here for room, and the host's limit runs meanwhile.
    // Looked at before the picture mutex, which the host's passes keep busy, and before a large
    // copy.
    // Where a look costs no system call, a command goes first whenever it has come in.
    const bool mayGiveWay = wait.Slept() || (size >= kCommandFirstBytes && staged < 0);
    if (mayGiveWay ? c.CommandWaiting() : c.CommandSeenCheaply()) return ktChildResult::kTimeout;
    int32_t freeSlot = -1;
    ktChildResult failure = ktChildResult::kOk;
    const Impl::Placed placed =
        c.PlaceFrame(frame, size, fields, copyUnlocked, staged, &freeSlot, &failure, error);
    if (placed == Impl::Placed::kFailed) return failure;
    if (placed == Impl::Placed::kGiveWay) return ktChildResult::kTimeout;
    c.DropRetiredOnceHostMoved();
    if (placed == Impl::Placed::kWritten) return ktChildResult::kOk;
    if (placed == Impl::Placed::kStage) {
      if (!c.CopyUnlessCommand(pic, static_cast<uint32_t>(freeSlot), frame, size)) {
        return ktChildResult::kTimeout;
      }
      staged = freeSlot;
      continue;
    }
    const bool more =
        wait.Pause([&c](uint32_t limitUs) { return c.picMutex.WaitRelease(limitUs); },
                   [&c](std::chrono::microseconds sleep) { c.WaitForRoom(sleep); });
    if (!more) return ktChildResult::kTimeout;
  }
}

ktChildChannel::Impl::Placed ktChildChannel::Impl::PlaceFrame(
    const void* frame, uint32_t size, const FrameFields& fields, bool copyUnlocked, int32_t staged,
    int32_t* freeSlot, ktChildResult* failure, std::string* error) {
  Hold hold(picMutex, LockLimit());
  if (!hold.Held()) {
    SetError(error, LockError(picMutex, hold.Failure()));
    *failure = hold.Failure();
    return Placed::kFailed;
  }
  Picture& pic = *current;
  channel::PictureHeader* h = pic.Header();
  NoteHost(h);
  // Only the host writes these two; the ring's rule checks them (with our own geometry) before
  // either steers a copy.
  const cmdp::RingWords words{pic.frameSize, pic.slotCount, h->readIndex, h->pendingCount};
  cmdp::WriteSlot next;
  const cmdp::WriteVerdict verdict = cmdp::NextWriteSlot(words, pic.memory.Size(), &next);
  if (verdict == cmdp::WriteVerdict::kInconsistent) {
    SetError(error, "the picture header is not consistent (readIndex " +
                        std::to_string(words.readIndex) + ", pendingCount " +
                        std::to_string(words.pendingCount) + ", " +
                        std::to_string(pic.slotCount) + " slots)");
    *failure = ktChildResult::kFailed;
    return Placed::kFailed;
  }
  if (verdict == cmdp::WriteVerdict::kFull) return Placed::kFull;
  // A command that came in while we waited for the mutex goes before a large copy too.
  if (size >= kCommandFirstBytes && staged < 0 && CommandWaiting()) return Placed::kGiveWay;
  const int32_t slot = static_cast<int32_t>(next.index);
  if (copyUnlocked && staged != slot) {
    *freeSlot = slot;
    return Placed::kStage;
  }
  if (staged != slot) CopyIntoSlot(pic, next.index, frame, size);
  h->frameArg1 = fields.arg1;
  h->frameArg2 = fields.arg2;
  h->progress = fields.progress;
  h->pendingCount = next.nextPendingCount;
  pendingWritten = next.nextPendingCount;
  nextFreeSlot = next.followingIndex;
  resEvent.Set();
  return Placed::kWritten;
}

int32_t ktChildChannel::Pending() {
  if (!IsAttached() || !impl_->current) return -1;
  Impl& c = *impl_;
  int32_t pending = -1;
  {
    Hold hold(c.picMutex, c.LockLimit());
    if (!hold.Held()) return -1;
    channel::PictureHeader* h = c.current->Header();
    c.NoteHost(h);
    pending = h->pendingCount;
  }
  c.DropRetiredOnceHostMoved();
  return pending;
}

bool ktChildChannel::SwitchGeneration(uint32_t generation, uint32_t frameSize,
                                      uint32_t slotCount, std::string* error) {
  if (!IsAttached()) {
    SetError(error, "not attached to a channel");
    return false;
  }
  Impl& c = *impl_;
  if (!c.current) {
    SetError(error, "no picture section: CreatePicture comes first");
    return false;
  }
  bool taken = c.current->generation == generation;
  for (const auto& old : c.retired) taken = taken || old->generation == generation;
  if (taken) {
    SetError(error, "generation " + std::to_string(generation) + " is in use");
    return false;
  }
  auto next = std::unique_ptr<Picture>(new (std::nothrow) Picture);
  if (!next ||
      !MakePicture(c.link, c.pid, generation, frameSize, slotCount, next.get(), error)) {
    return false;
  }
  {
    Hold hold(c.picMutex, c.LockLimit());
    if (!hold.Held()) {
      SetError(error, LockError(c.picMutex, hold.Failure()));
      return false;
    }
    // Every section a host might still be reading points straight at the newest, so a host
    // that is several switches behind moves in one step.
    c.current->Header()->generation = generation;
    for (const auto& old : c.retired) old->Header()->generation = generation;
    // The host finds the change on its next pass; let that pass come now.
    c.resEvent.Set();
  }
  c.retired.push_back(std::move(c.current));
  if (c.retired.size() > kMaxRetired) c.retired.erase(c.retired.begin());
  c.current = std::move(next);
  c.nextFreeSlot = -1;
  c.pendingWritten = 0;
  c.reportUnread = false;
  c.hostOnCurrent = false;
  return true;
}

bool ktChildChannel::HostAlive() const {
  if (!IsAttached() || impl_->hostPid == 0) return false;
  return platform::LinkPeerAlive(impl_->link, impl_->hostPid);
}

struct ktChildChannelInternals {
  static ktChildChannel::Impl& Of(ktChildChannel& channel) { return *channel.impl_; }
};

namespace cmdp::child {

RawChannel Raw(ktChildChannel& channel) {
  RawChannel raw;
  if (!channel.IsAttached()) return raw;
  auto& c = ktChildChannelInternals::Of(channel);
  raw.cmdEvent = &c.cmdEvent;
  raw.cmdMutex = &c.cmdMutex;
  raw.picMutex = &c.picMutex;
  raw.resEvent = &c.resEvent;
  raw.cmdMemory = &c.cmdMemory;
  raw.link = c.link;
  return raw;
}

ktSharedMemory* RawPicture(ktChildChannel& channel, uint32_t generation) {
  if (!channel.IsAttached()) return nullptr;
  auto& c = ktChildChannelInternals::Of(channel);
  if (c.current && c.current->generation == generation) return &c.current->memory;
  for (const auto& old : c.retired) {
    if (old->generation == generation) return &old->memory;
  }
  return nullptr;
}

}  // namespace cmdp::child
