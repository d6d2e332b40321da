// The argument rules of the shared layer, and its one way of refusing a call.
#pragma once

#include "platform/common/backend.h"

namespace cmdp::platform::common {

// A name or path that names something: not null, not empty. An empty name is no name: a create
// makes a private object, an open finds nothing.
inline bool Named(const char* s) { return s != nullptr && *s != '\0'; }

// Returns `value` with the OS's "invalid argument" error set.
template <typename T>
T Refuse(T value) {
  os::SetInvalidArgument();
  return value;
}

}  // namespace cmdp::platform::common
