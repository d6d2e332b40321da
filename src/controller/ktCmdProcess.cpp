// The factory, release and the accessors of the controller.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <utility>

#include "controller/ktAnsiTicks.h"
#include "controller/ktCmdProcessImpl.h"
#include "platform/file.h"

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
thread_local bool deliveringInPlace = false;

}  // namespace

FrameDelivery::FrameDelivery(const ktCmdProcess* controller, size_t size, bool inPlace)
    : previousController_(deliveringController),
      previousSize_(deliveringSize),
      previousInPlace_(deliveringInPlace) {
  deliveringController = controller;
  deliveringSize = size <= static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(size) : 0;
  deliveringInPlace = inPlace;
}

FrameDelivery::~FrameDelivery() {
  deliveringController = previousController_;
  deliveringSize = previousSize_;
  deliveringInPlace = previousInPlace_;
}

bool FrameDelivery::InPlace() { return deliveringInPlace; }

}  // namespace cmdp

int32_t ktCmdProcess::GetFrameSize() {
  // Compared, never dereferenced: a host class derived from ktCmdProcess, or a controller asked
  // outside its own delivery, gets 0.
  return this == cmdp::deliveringController ? cmdp::deliveringSize : 0;
}

void ktCmdProcess::SetFrameInPlace(bool inPlace) {
  // A host's own class derived from ktCmdProcess (a mock) is no controller: nothing to set.
  auto* controller = dynamic_cast<cmdp::ktCmdProcessImpl*>(this);
  if (controller == nullptr) return;
  // A host built elsewhere may pass any non-zero byte for true: look at the byte itself.
  unsigned char raw = 0;
  std::memcpy(&raw, &inPlace, 1);
  controller->frameInPlace.store(raw != 0);
}

bool ktCmdProcess::SetSandbox(const ktSandboxSettings* settings) {
  auto* self = dynamic_cast<cmdp::ktCmdProcessImpl*>(this);
  if (self == nullptr) return false;
  cmdp::platform::SandboxSpec spec;
  if (settings != nullptr) {
    if (settings->size != static_cast<int32_t>(sizeof(ktSandboxSettings))) return false;
    if (settings->mode != SANDBOX_OFF && settings->mode != SANDBOX_ON &&
        settings->mode != SANDBOX_ALLOWED) {
      return false;
    }
    if (settings->memoryMiB < 0 || settings->descriptors < 0 || settings->cpuSeconds < 0 ||
        settings->processes < 0 || settings->grantCount < 0 ||
        (settings->grantCount > 0 && settings->grants == nullptr)) {
      return false;
    }
    spec.mode = static_cast<cmdp::platform::SandboxMode>(settings->mode);
    spec.memoryMiB = static_cast<uint32_t>(settings->memoryMiB);
    spec.descriptors = static_cast<uint32_t>(settings->descriptors);
    spec.cpuSeconds = static_cast<uint32_t>(settings->cpuSeconds);
    spec.processes = static_cast<uint32_t>(settings->processes);
    for (int32_t i = 0; i < settings->grantCount; ++i) {
      const wchar_t* grant = settings->grants[i];
      if (grant == nullptr || *grant == L'\0') return false;
      bool ok = false;
      const std::string ansi = cmdp::ToAnsi(grant, std::wcslen(grant), &ok);
      if (!ok || !cmdp::platform::PathExists(ansi.c_str())) return false;
      spec.grants.emplace_back(grant);
    }
    if (spec.mode == cmdp::platform::SandboxMode::kOff) spec = cmdp::platform::SandboxSpec{};
  }
  self->settings.SetSandbox(std::move(spec));
  return true;
}

int32_t ktCmdProcess::GetSandboxLayers(int32_t* refused) {
  auto* self = dynamic_cast<cmdp::ktCmdProcessImpl*>(this);
  if (self == nullptr) {
    if (refused != nullptr) *refused = 0;
    return 0;
  }
  return self->worker.SandboxLayers(refused);
}
