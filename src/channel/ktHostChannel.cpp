// The host's half of the channel: every step the host takes on the five objects and the picture
// view, in the one form the controller, the tests' fake host and the benchmark share.
#include "channel/ktHostChannel.h"

#include "platform/clock.h"
#include "platform/section.h"

namespace cmdp {

namespace {
constexpr uint32_t kPicAccess = platform::kSectionRead | platform::kSectionWrite;
}  // namespace

bool TakeChildMutex(ktNamedObject& mutex, uint32_t timeoutMs) {
  const platform::WaitResult r = mutex.WaitFor(timeoutMs);
  if (r == platform::WaitResult::kAbandoned) mutex.Release();
  return r == platform::WaitResult::kSignaled;
}

bool ktHostChannel::Build(platform::LinkHandle link, uint32_t hostPid, Object skip) {
  Close();
  link_ = link;
  const uint32_t childPid = platform::LinkChannelId(link);
  pid_.store(childPid);
  bool made = link != nullptr;
  if (skip != kCmdEvent) {
    const auto name = channel::CmdEventName(childPid);
    cmdEvent_.Adopt(platform::LinkCreateEvent(link, name.c_str(), true, false,
                                              channel::kTagCmdEvent),
                    name.c_str());
    made = cmdEvent_.IsValid() && made;
  }
  if (skip != kCmdMutex) {
    const auto name = channel::CmdMutexName(childPid);
    cmdMutex_.Adopt(platform::LinkCreateMutex(link, name.c_str(), channel::kTagCmdMutex),
                    name.c_str());
    made = cmdMutex_.IsValid() && made;
  }
  if (skip != kCmdMemory) {
    const auto name = channel::CmdMemoryName(childPid);
    cmdMemory_.Adopt(platform::LinkCreateSection(link, name.c_str(), channel::kCommandBlockSize,
                                                 channel::kTagCmdMemory),
                     name.c_str(), channel::kCommandBlockSize);
    const uint32_t zeros[4] = {0, 0, 0, 0};
    const bool written =
        cmdMemory_.Write(0, zeros, sizeof(zeros)) &&
        cmdMemory_.Write(offsetof(channel::CommandBlock, hostPid), &hostPid, sizeof(hostPid));
    made = written && made;
  }
  if (skip != kPicMutex) {
    const auto name = channel::PicMutexName(childPid);
    picMutex_.Adopt(platform::LinkCreateMutex(link, name.c_str(), channel::kTagPicMutex),
                    name.c_str());
    made = picMutex_.IsValid() && made;
  }
  if (skip != kResEvent) {
    const auto name = channel::ResEventName(childPid);
    resEvent_.Adopt(platform::LinkCreateEvent(link, name.c_str(), true, false,
                                              channel::kTagResEvent),
                    name.c_str());
    made = resEvent_.IsValid() && made;
  }
  // The child's first picture section is made under its name by the child, and the host opens
  // it by that name: one that is there already is someone else's.
  if (!platform::LinkNameFree(link, channel::PicMemoryName(childPid, 0).c_str())) made = false;
  generation_.store(0);
  unfollowed_ = false;
  return made;
}

bool ktHostChannel::Send(int32_t code, int32_t value, const void* payload, uint32_t payloadSize,
                         uint32_t mutexLimitMs) {
  if (payload != nullptr && payloadSize > channel::kPayloadSize) return false;
  if (!TakeChildMutex(cmdMutex_, mutexLimitMs)) return false;
  // The child holds the block too: a block it has shrunk takes no command, and nothing faults.
  bool written = cmdMemory_.View() != nullptr && cmdMemory_.Size() >= channel::kCommandBlockSize;
  if (written) {
    const int32_t words[2] = {code, value};
    written = cmdMemory_.Write(offsetof(channel::CommandBlock, code), words, sizeof(words));
  }
  if (written && payload != nullptr) {
    written = cmdMemory_.Write(offsetof(channel::CommandBlock, payload), payload, payloadSize);
  }
  if (written) cmdEvent_.Set();
  cmdMutex_.Release();
  return written;
}

bool ktHostChannel::MapRing(ktSharedMemoryView& view) {
  channel::PictureHeader header;
  if (view.Size() < channel::kPictureHeaderSize ||
      !view.Read(0, &header, channel::kPictureHeaderSize)) {
    return true;
  }
  // Only the ring the header describes is mapped; a section that holds less is mapped whole (and
  // the ring check then finds the ring does not fit). A ring that cannot be mapped (no room left
  // in the address space, say) is the same as one above the cap: this child's channel can never
  // work, so it is replaced rather than kept.
  const uint64_t needs = channel::PictureBlockSize(header.frameSize, header.slotCount);
  if (needs > channel::kPictureBlockMaxBytes || !view.Remap(static_cast<uint32_t>(needs))) {
    view.Close();
    return false;
  }
  return true;
}

bool ktHostChannel::OpenPicture() {
  const uint32_t generation = generation_.load();
  const auto name = channel::PicMemoryName(pid_.load(), generation);
  picView_.Adopt(platform::LinkTakeSection(link_, name.c_str(), generation, 0), kPicAccess,
                 name.c_str(), channel::kPictureHeaderSize);
  ringTried_ = 0;
  return MapRing(picView_);
}

ktHostChannel::LookResult ktHostChannel::FollowTo(uint32_t generation) {
  const auto name = channel::PicMemoryName(pid_.load(), generation);
  next_.Adopt(platform::LinkTakeSection(link_, name.c_str(), generation, 0), kPicAccess,
              name.c_str(), channel::kPictureHeaderSize);
  if (next_.View() == nullptr) {
    next_.Close();
    return LookResult::kNotMapped;
  }
  if (!MapRing(next_)) {
    picView_.Close();
    return LookResult::kRefused;
  }
  // What is left in the old section is never seen.
  picView_.Swap(next_);
  next_.Close();
  ringTried_ = 0;
  generation_.store(generation);
  return LookResult::kHeader;
}

ktHostChannel::LookResult ktHostChannel::GrowRing(channel::PictureHeader* out) {
  // The view was mapped for the ring the header described when the section was taken; a header
  // that has since come to describe a larger one (a child that wrote its geometry late, or
  // anything at all for a while) gets the view it needs, up to the cap and the section's size.
  // Each size is tried once, so a header that keeps asking costs one map, not one a pass.
  const uint64_t needs = channel::PictureBlockSize(out->frameSize, out->slotCount);
  if (needs <= picView_.Size() || needs == ringTried_) return LookResult::kHeader;
  ringTried_ = needs;
  if (needs > channel::kPictureBlockMaxBytes) return LookResult::kHeader;  // the ring check refuses it
  if (!picView_.Remap(static_cast<uint32_t>(needs))) {
    picView_.Close();
    return LookResult::kRefused;
  }
  return ReadHeader(out) ? LookResult::kHeader : LookResult::kShrunk;
}

ktHostChannel::LookResult ktHostChannel::Look(channel::PictureHeader* out) {
  if (picView_.View() == nullptr) {
    if (!OpenPicture()) return LookResult::kRefused;
    if (!ReadHeader(out)) return LookResult::kNoSection;
  } else if (!ReadHeader(out)) {
    picView_.Close();
    return LookResult::kShrunk;
  }
  if (out->generation == generation_.load()) {
    unfollowed_ = false;
    return GrowRing(out);
  }
  const LookResult followed = FollowTo(out->generation);
  if (followed == LookResult::kHeader) {
    unfollowed_ = false;
    return ReadHeader(out) ? GrowRing(out) : LookResult::kNotMapped;
  }
  if (followed == LookResult::kRefused) return followed;
  // Still on the section before: the child may take the generation back, or hand it yet.
  const uint32_t now = platform::TickCount();
  if (!unfollowed_) {
    unfollowed_ = true;
    unfollowedSince_ = now;
  } else if (now - unfollowedSince_ >= kGenerationFollowLimitMs) {
    picView_.Close();
    return LookResult::kRefused;
  }
  return LookResult::kNotMapped;
}

bool ktHostChannel::ReadHeaderReopening(channel::PictureHeader* out) {
  if (ReadHeader(out)) return true;
  // The worker is reading a frame from this view without the mutex: it stays as it is.
  if (holding_.load(std::memory_order_relaxed)) return false;
  return OpenPicture() && ReadHeader(out);
}

bool ktHostChannel::ReadHeader(channel::PictureHeader* out) const {
  return picView_.Size() >= channel::kPictureHeaderSize &&
         picView_.Read(0, out, channel::kPictureHeaderSize);
}

bool ktHostChannel::WriteWord(size_t offset, int32_t value) {
  return picView_.Write(static_cast<uint32_t>(offset), &value, sizeof(value));
}

bool ktHostChannel::TakeAck(channel::PictureHeader* header, int32_t code) {
  if (header->status != code || !WriteWord(offsetof(channel::PictureHeader, status), 0)) {
    return false;
  }
  header->status = 0;
  return true;
}

bool ktHostChannel::NextSlot(const channel::PictureHeader& header, RingSlot* slot) const {
  const RingWords words{header.frameSize, header.slotCount, header.readIndex,
                        header.pendingCount};
  // A header that does not fit the section actually mapped delivers nothing and consumes
  // nothing; the ring stays as the child left it.
  return NextRingSlot(words, picView_.Size(), slot) == RingVerdict::kFrame;
}

bool ktHostChannel::CopySlot(const RingSlot& slot, void* into) const {
  // A slot the section no longer holds (the child shrank it) is neither delivered nor consumed.
  return picView_.Read(static_cast<uint32_t>(slot.offset), into, slot.size);
}

bool ktHostChannel::ConsumeSlot(channel::PictureHeader* header, const RingSlot& slot) {
  // readIndex, the word after it as it was read, and pendingCount, in one store.
  const int32_t ring[3] = {slot.nextReadIndex, header->reserved3, slot.nextPendingCount};
  if (!picView_.Write(offsetof(channel::PictureHeader, readIndex), ring, sizeof(ring))) {
    return false;
  }
  header->readIndex = slot.nextReadIndex;
  header->pendingCount = slot.nextPendingCount;
  return true;
}

bool ktHostChannel::PickFrame(const channel::PictureHeader& header, HeldFrame* frame) {
  frame->held = false;
  if (!NextSlot(header, &frame->slot)) return false;
  frame->readIndex = header.readIndex;
  frame->held = true;
  holding_.store(true, std::memory_order_relaxed);
  return true;
}

bool ktHostChannel::CopyHeld(const HeldFrame& frame, void* into) const {
  return frame.held && CopySlot(frame.slot, into);
}

const void* ktHostChannel::HeldBytes(const HeldFrame& frame) const {
  if (!frame.held || picView_.View() == nullptr) return nullptr;
  return static_cast<const char*>(picView_.View()) + frame.slot.offset;
}

bool ktHostChannel::HandBack(HeldFrame* frame) {
  if (!frame->held) return false;
  frame->held = false;
  holding_.store(false, std::memory_order_relaxed);
  channel::PictureHeader now;
  if (!ReadHeader(&now)) return false;
  // The slot is still the oldest pending one unless the child wrote words that are the host's.
  const RingWords words{now.frameSize, now.slotCount, now.readIndex, now.pendingCount};
  int32_t nextPending = 0;
  if (!StillOldest(words, frame->readIndex, &nextPending)) return false;
  const int32_t ring[3] = {frame->slot.nextReadIndex, now.reserved3, nextPending};
  return picView_.Write(offsetof(channel::PictureHeader, readIndex), ring, sizeof(ring));
}

void ktHostChannel::EndPass(const channel::PictureHeader& header) {
  if (header.pendingCount == 0 && header.status == 0) resEvent_.Reset();
}

void ktHostChannel::CloseSections(uint32_t limitMs) {
  if (TakeChildMutex(picMutex_, limitMs)) {
    holding_.store(false, std::memory_order_relaxed);
    picView_.Close();
    picMutex_.Release();
  }
  if (TakeChildMutex(cmdMutex_, limitMs)) {
    cmdMemory_.Close();
    cmdMutex_.Release();
  }
}

void ktHostChannel::Close() {
  platform::LinkClose(link_);
  link_ = nullptr;
  holding_.store(false, std::memory_order_relaxed);
  picView_.Close();
  next_.Close();
  cmdMemory_.Close();
  cmdEvent_.Close();
  cmdMutex_.Close();
  picMutex_.Close();
  resEvent_.Close();
}

}  // namespace cmdp
