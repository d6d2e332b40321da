// ktNamedObject: owns one named event or named mutex and the name it was made under.
#pragma once

#include <cstdint>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/wait.h"

namespace cmdp {

class ktNamedObject {
 public:
  ktNamedObject() = default;
  ~ktNamedObject();
  ktNamedObject(const ktNamedObject&) = delete;
  ktNamedObject& operator=(const ktNamedObject&) = delete;

  // Closes any handle held, stores the name, then creates (or opens the existing) manual-reset
  // event, created set, or mutex, created not owned. A failure leaves no handle.
  void CreateNamedEvent(const char* name);
  void CreateNamedMutex(const char* name);
  // Child side: open an object the other side made. A failure leaves no handle.
  void OpenNamedEvent(const char* name);
  void OpenNamedMutex(const char* name);
  // Closes any handle held and takes `h` (made or taken through a link, say), known by `name`
  // in messages. A null `h` leaves no handle.
  void Adopt(platform::EventHandle h, const char* name);
  void Adopt(platform::MutexHandle h, const char* name);

  // True only when the wait ends with the object signalled (an abandoned mutex gives false, and
  // the caller then owns it). False at once with no handle.
  bool Wait(uint32_t timeoutMs);
  // The full outcome of a wait, for callers that must tell abandonment from a time-out.
  platform::WaitResult WaitFor(uint32_t timeoutMs);
  // Releases a mutex: true whenever a handle is held, whatever the release achieved.
  bool Release();
  // A mutex's next release, waited for without taking it, at most `limitUs` microseconds
  // (platform::MutexWaitRelease). kFailed with no mutex or where there is no such wait.
  platform::WaitResult WaitRelease(uint32_t limitUs);
  // An event's state, where a look costs no system call (platform::EventPeek); kFailed with no
  // event or where it would.
  platform::WaitResult Peek();
  void Set();
  void Reset();
  void Close();

  bool IsValid() const { return event_ != nullptr || mutex_ != nullptr; }
  platform::EventHandle event() const { return event_; }
  platform::MutexHandle mutex() const { return mutex_; }
  const std::string& Name() const { return name_; }

 private:
  // One of the two is held at a time.
  platform::EventHandle event_ = nullptr;
  platform::MutexHandle mutex_ = nullptr;
  std::string name_;
};

}  // namespace cmdp
