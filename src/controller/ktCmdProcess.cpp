// The factory, release and the accessors of the controller.
#include <new>

#include "controller/ktCmdProcessImpl.h"

ktCmdProcess::~ktCmdProcess() {}

ktCmdProcess* ktCmdProcess::Create() {
  return new (std::nothrow) cmdp::ktCmdProcessImpl();
}

void ktCmdProcess::Release() {
  // A null controller is a no-op; `this` may be null when a host calls it through a null pointer.
  ktCmdProcess* self = this;
  if (self == nullptr) return;
  delete self;
}

namespace cmdp {

void ktCmdProcessImpl::SetChildPath(const wchar_t* path) {
  std::lock_guard<std::mutex> hold(pathLock);
  childPath = path != nullptr ? path : L"";
}

}  // namespace cmdp
