// The worker's look at whether its child still lives: the base name of the child's first module.
#include <string>

#include "controller/ktCmdProcessImpl.h"
#include "platform/process.h"

namespace cmdp {

namespace {

constexpr size_t kModuleNameCapacity = 260;

}  // namespace

std::wstring ktCmdProcessImpl::ChildModuleName(uint32_t pid) {
  if (pid == 0) return std::wstring();
  wchar_t buf[kModuleNameCapacity] = L"unknown";
  platform::ProcessModuleBaseName(pid, buf, kModuleNameCapacity);
  buf[kModuleNameCapacity - 1] = L'\0';
  return std::wstring(buf);
}

}  // namespace cmdp
