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
  // A std::string cannot be assigned from null, so a null name is recorded as empty while the
  // platform call below still receives the null.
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

void ktNamedObject::Adopt(platform::EventHandle h, const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  event_ = h;
}

void ktNamedObject::Adopt(platform::MutexHandle h, const char* name) {
  Close();
  name_ = name != nullptr ? name : "";
  mutex_ = h;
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
  // An event cannot be released (on Windows ReleaseMutex on one fails), but Release answers only
  // whether a handle is held, for events as for mutexes.
  return event_ != nullptr;
}

platform::WaitResult ktNamedObject::WaitRelease(uint32_t limitUs) {
  // An event handle ends up here too, so kFailed does not by itself mean that nothing is held.
  if (mutex_ == nullptr) return platform::WaitResult::kFailed;
  return platform::MutexWaitRelease(mutex_, limitUs);
}

platform::WaitResult ktNamedObject::Peek() {
  if (event_ == nullptr) return platform::WaitResult::kFailed;
  return platform::EventPeek(event_);
}

void ktNamedObject::Set() {
  if (event_ != nullptr) platform::EventSet(event_);
}

void ktNamedObject::Reset() {
  if (event_ != nullptr) platform::EventReset(event_);
}

}  // namespace cmdp
