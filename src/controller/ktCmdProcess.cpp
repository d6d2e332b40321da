// The factory, release and the accessors of the controller.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "controller/ktCmdProcessImpl.h"

ktCmdProcess::~ktCmdProcess() {}

ktCmdProcess* ktCmdProcess::Create() {
  return new (std::nothrow) cmdp::ktCmdProcessImpl();
}

void ktCmdProcess::Release() {
  // A null controller is a no-op: a host may call Release through a null pointer. Compilers take
  // `this` to be non-null and drop a plain test of it (GCC at -O2 did), so the pointer goes
  // through an empty asm statement, which the optimiser cannot see into.
  ktCmdProcess* self = this;
#if defined(__GNUC__)
  __asm__("" : "+r"(self));
#endif
  if (self == nullptr) return;
  delete self;
}

namespace cmdp {
namespace {

// The frame this thread is handing to a frame callback, and the controller handing it over. A
// worker thread delivers for one controller only, but a callback may ask any controller it knows.
thread_local const ktCmdProcess* deliveringController = nullptr;
thread_local int32_t deliveringSize = 0;

}  // namespace

FrameDelivery::FrameDelivery(const ktCmdProcess* controller, size_t size)
    : previousController_(deliveringController), previousSize_(deliveringSize) {
  deliveringController = controller;
  deliveringSize = size <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(size) : 0;
}

FrameDelivery::~FrameDelivery() {
  deliveringController = previousController_;
  deliveringSize = previousSize_;
}

}  // namespace cmdp

int32_t ktCmdProcess::GetFrameSize() {
  // Compared, never dereferenced: a host class derived from ktCmdProcess, or a controller asked
  // outside its own delivery, gets 0.
  return this == cmdp::deliveringController ? cmdp::deliveringSize : 0;
}

namespace cmdp {

void ktCmdProcessImpl::SetChildPath(const wchar_t* path) {
  std::lock_guard<std::mutex> hold(pathLock);
  childPath = path != nullptr ? path : L"";
}

}  // namespace cmdp

void ktCmdProcess::SetFrameInPlace(bool inPlace) {
  // A host's own class derived from ktCmdProcess (a mock) is no controller: nothing to set.
  auto* controller = dynamic_cast<cmdp::ktCmdProcessImpl*>(this);
  if (controller == nullptr) return;
  // A host built elsewhere may pass any non-zero byte for true: look at the byte itself.
  unsigned char raw = 0;
  std::memcpy(&raw, &inPlace, 1);
  controller->frameInPlace.store(raw != 0);
}
