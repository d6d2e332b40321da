// The host's half of the channel: every step the host takes on the five objects and the picture
// view, in the one form the controller, the tests' fake host and the benchmark share.
#include "controller/ktHostChannel.h"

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

bool ktHostChannel::Build(uint32_t childPid, uint32_t hostPid, Object skip) {
  pid_.store(childPid);
  bool made = true;
  if (skip != kCmdEvent) {
    cmdEvent_.CreateNamedEvent(channel::CmdEventName(childPid).c_str());
    cmdEvent_.Reset();
    made = cmdEvent_.IsValid() && made;
  }
  if (skip != kCmdMutex) {
    cmdMutex_.CreateNamedMutex(channel::CmdMutexName(childPid).c_str());
    made = cmdMutex_.IsValid() && made;
  }
  if (skip != kCmdMemory) {
    cmdMemory_.Create(nullptr, channel::CmdMemoryName(childPid).c_str(),
                      channel::kCommandBlockSize);
    const uint32_t zeros[4] = {0, 0, 0, 0};
    const bool written =
        cmdMemory_.Write(0, zeros, sizeof(zeros)) &&
        cmdMemory_.Write(offsetof(channel::CommandBlock, hostPid), &hostPid, sizeof(hostPid));
    made = written && made;
  }
  if (skip != kPicMutex) {
    picMutex_.CreateNamedMutex(channel::PicMutexName(childPid).c_str());
    made = picMutex_.IsValid() && made;
  }
  if (skip != kResEvent) {
    resEvent_.CreateNamedEvent(channel::ResEventName(childPid).c_str());
    resEvent_.Reset();
    made = resEvent_.IsValid() && made;
  }
  picView_.Close();
  generation_.store(0);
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

void ktHostChannel::OpenPicture() {
  picView_.Open(kPicAccess, channel::PicMemoryName(pid_.load(), generation_.load()).c_str());
}

ktHostChannel::LookResult ktHostChannel::Look(channel::PictureHeader* out) {
  if (picView_.View() == nullptr) {
    OpenPicture();
    if (!ReadHeader(out)) return LookResult::kNoSection;
  } else if (!ReadHeader(out)) {
    picView_.Close();
    return LookResult::kShrunk;
  }
  if (out->generation != generation_.load()) {
    // What is left in the old section is never seen.
    generation_.store(out->generation);
    OpenPicture();
    if (!ReadHeader(out)) return LookResult::kNotMapped;
  }
  return LookResult::kHeader;
}

bool ktHostChannel::ReadHeaderReopening(channel::PictureHeader* out) {
  if (ReadHeader(out)) return true;
  OpenPicture();
  return ReadHeader(out);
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

void ktHostChannel::EndPass(const channel::PictureHeader& header) {
  if (header.pendingCount == 0 && header.status == 0) resEvent_.Reset();
}

void ktHostChannel::CloseSections(uint32_t limitMs) {
  if (TakeChildMutex(picMutex_, limitMs)) {
    picView_.Close();
    picMutex_.Release();
  }
  if (TakeChildMutex(cmdMutex_, limitMs)) {
    cmdMemory_.Close();
    cmdMutex_.Release();
  }
}

void ktHostChannel::Close() {
  picView_.Close();
  cmdMemory_.Close();
  cmdEvent_.Close();
  cmdMutex_.Close();
  picMutex_.Close();
  resEvent_.Close();
}

}  // namespace cmdp
