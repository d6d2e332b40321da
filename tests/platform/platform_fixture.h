// Owners for platform handles in tests, and a helper process that is always reaped: a failed
// assertion must not leave objects or processes behind for the next test.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/section.h"
#include "support/test_support.h"

namespace cmdp::test {

template <typename H, void (*Close)(H)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  void reset(H h = nullptr) {
    if (h_ != nullptr) Close(h_);
    h_ = h;
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_ = nullptr;
};

using Event = Owned<platform::EventHandle, platform::EventClose>;
using Mutex = Owned<platform::MutexHandle, platform::MutexClose>;
using Section = Owned<platform::SectionHandle, platform::SectionClose>;

// Helper side: opens the event named by environment variable `var` and sets it.
inline bool SignalNamed(const char* var) {
  std::string name = EnvOr(var, "");
  platform::EventHandle h = platform::EventOpen(name.c_str());
  if (h == nullptr) return false;
  bool ok = platform::EventSet(h);
  platform::EventClose(h);
  return ok;
}

// Helper side: waits for the event named by `var` (the parent's "you may go" signal).
inline bool AwaitNamed(const char* var, uint32_t limitMs = 30000) {
  std::string name = EnvOr(var, "");
  platform::EventHandle h = platform::EventOpen(name.c_str());
  if (h == nullptr) return false;
  bool ok = platform::EventWait(h, ScaledMs(limitMs)) == platform::WaitResult::kSignaled;
  platform::EventClose(h);
  return ok;
}

}  // namespace cmdp::test
