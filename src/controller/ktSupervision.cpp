// Placeholder until supervision lands: nothing pretends to work.
#include "controller/ktCmdProcessImpl.h"

namespace cmdp {
ktCmdProcessImpl::~ktCmdProcessImpl() {}
bool ktCmdProcessImpl::Start() { return false; }
bool ktCmdProcessImpl::IsRunning() { return false; }
}  // namespace cmdp
