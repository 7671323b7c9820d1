// printf-style formatting into std::string, with a cap on the result so that
// a runaway argument never grows a message without bound.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace orv {

// Formats like snprintf; output longer than `cap` bytes is cut to `cap`.
std::string formatCapped(size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vformatCapped(size_t cap, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Formats with the 4095-byte cap that messages and hints use.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orv
