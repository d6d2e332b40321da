// The factory, release and the accessors of the controller.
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

void ktCmdProcessImpl::SetChildPath(const wchar_t* path) {
  std::lock_guard<std::mutex> hold(pathLock);
  childPath = path != nullptr ? path : L"";
}

}  // namespace cmdp
