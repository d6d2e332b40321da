// Text conversion above the backends: the empty text and the missing arguments, once.
#include "platform/text.h"

#include "platform/common/refuse.h"

namespace cmdp::platform {

using common::Refuse;

bool WideToAnsi(const wchar_t* text, size_t len, std::string* out) {
  if (out == nullptr) return Refuse(false);
  out->clear();
  if (len == 0) return true;
  if (text == nullptr) return Refuse(false);
  return os::WideToAnsi(text, len, out);
}

}  // namespace cmdp::platform
