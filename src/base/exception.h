// The one error type of the program: a message for people and an optional
// HTML hint for the administrator. Thrown by value, caught by const reference.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

namespace orv {

class Exception : public std::exception {
 public:
  // Formats the message printf-style, cut at 4095 characters.
  explicit Exception(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  explicit Exception(std::string message) : message_(std::move(message)) {}

  // Formats the hint (cut at 4095 characters); returns *this so that a
  // thrower can write `throw Exception("...").setHint("...")`.
  Exception& setHint(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Exception& setHintText(std::string hint) {
    hint_ = std::move(hint);
    return *this;
  }

  const std::string& message() const noexcept { return message_; }
  const std::string& hint() const noexcept { return hint_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string hint_;
};

}  // namespace orv
