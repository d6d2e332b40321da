#include "ipc/ktNamedObject.h"

namespace cmdp {

ktNamedObject::~ktNamedObject() { Close(); }

void ktNamedObject::Close() {
  if (event_ != nullptr) {
    platform::EventClose(event_);
    event_ = nullptr;
  }
  if (mutex_ != nullptr) {
    platform::MutexClose(mutex_);
    mutex_ = nullptr;
  }
}

void ktNamedObject::CreateNamedEvent(const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  event_ = platform::EventCreate(name, /*manualReset=*/true, /*initialState=*/true);
}

void ktNamedObject::CreateNamedMutex(const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  mutex_ = platform::MutexCreate(name, /*initialOwner=*/false);
}

void ktNamedObject::OpenNamedEvent(const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  event_ = platform::EventOpen(name);
}

void ktNamedObject::OpenNamedMutex(const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  mutex_ = platform::MutexOpen(name);
}

platform::WaitResult ktNamedObject::WaitFor(uint32_t timeoutMs) {
  if (event_ != nullptr) return platform::EventWait(event_, timeoutMs);
  if (mutex_ != nullptr) return platform::MutexWait(mutex_, timeoutMs);
  return platform::WaitResult::kFailed;
}

bool ktNamedObject::Wait(uint32_t timeoutMs) {
  return WaitFor(timeoutMs) == platform::WaitResult::kSignaled;
}

bool ktNamedObject::Release() {
  if (mutex_ != nullptr) {
    platform::MutexRelease(mutex_);
    return true;
  }
  // Releasing an event handle fails on Windows too, but a handle is held: report as Windows'
  // wrapper does, without looking at the result.
  return event_ != nullptr;
}

void ktNamedObject::Set() {
  if (event_ != nullptr) platform::EventSet(event_);
}

void ktNamedObject::Reset() {
  if (event_ != nullptr) platform::EventReset(event_);
}

}  // namespace cmdp
