// Placeholder until the command operations land: every command fails.
#include "controller/ktCmdProcessImpl.h"

namespace cmdp {
bool ktCmdProcessImpl::Probe() { return false; }
int32_t ktCmdProcessImpl::Open(const wchar_t*, int32_t, int32_t, int32_t, int32_t) { return 0; }
bool ktCmdProcessImpl::Run() { return false; }
bool ktCmdProcessImpl::Stop() { return false; }
bool ktCmdProcessImpl::Pause() { return false; }
int32_t ktCmdProcessImpl::SetFlag(bool) { return 0; }
int32_t ktCmdProcessImpl::SetValue(int32_t) { return 0; }
int32_t ktCmdProcessImpl::Seek(int32_t, int32_t) { return 0; }
}  // namespace cmdp
