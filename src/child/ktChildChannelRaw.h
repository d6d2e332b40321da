// The objects behind a ktChildChannel, for test children that play a peer who goes around the
// library (holds a mutex and dies, writes over a header or a lock word, hands the host what a
// hostile child would). Not part of the child library's interface.
#pragma once

#include <cstdint>

#include "ipc/ktNamedObject.h"
#include "ipc/ktSharedMemory.h"
#include "ktChildChannel.h"
#include "platform/link.h"

namespace cmdp::child {

struct RawChannel {
  ktNamedObject* cmdEvent = nullptr;
  ktNamedObject* cmdMutex = nullptr;
  ktNamedObject* picMutex = nullptr;
  ktNamedObject* resEvent = nullptr;
  ktSharedMemoryView* cmdMemory = nullptr;
  platform::LinkHandle link = nullptr;
};

// Null members when `channel` is not attached.
RawChannel Raw(ktChildChannel& channel);
// The picture section of generation `generation` the channel still holds (the current one or
// one kept for a host that has not caught up), or null.
ktSharedMemory* RawPicture(ktChildChannel& channel, uint32_t generation);

}  // namespace cmdp::child
