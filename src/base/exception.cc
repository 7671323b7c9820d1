// Exception construction with the message and hint caps.
#include "base/exception.h"

#include "base/format.h"

namespace orv {

Exception::Exception(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  message_ = vformatCapped(4095, fmt, ap);
  va_end(ap);
}

Exception& Exception::setHint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hint_ = vformatCapped(4095, fmt, ap);
  va_end(ap);
  return *this;
}

}  // namespace orv
