// The one error type of the program: a message for people, an optional
// HTML hint for the administrator, and a code for the code that catches it.
// Thrown by value, caught by const reference. The message is what clients
// and the log see; a catcher that decides what to do next asks the code,
// never the text.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

namespace orv {

// What a catcher may act on. Most errors are only reported: they keep None.
enum class ErrorCode {
  None = 0,
  Timeout,              // a bounded wait passed (a socket write, a tool's line)
  RestartWithoutMulti,  // cdrecord: too little room for a further session
  PerhapsDVDplusRW,     // cdrecord failed on a disc without a CD manufacturer
  UnableToOpen,         // growisofs could not open the writer
  BadRequest,           // an HTTP request line was read but the request is not HTTP/1.x: answer 400
  UnknownUser,          // a login named no account
  InvalidPassword,      // a login gave the wrong password
  Stopped,              // a wait was given up because the process is asked to end
};

class Exception : public std::exception {
 public:
  // Formats the message printf-style, cut at 4095 characters.
  explicit Exception(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  explicit Exception(std::string message) : message_(std::move(message)) {}
  // An error that a catcher may act on; `message` is still what people see.
  Exception(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}

  // Formats the hint (cut at 4095 characters); returns *this so that a
  // thrower can write `throw Exception("...").setHint("...")`.
  Exception& setHint(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Exception& setHintText(std::string hint) {
    hint_ = std::move(hint);
    return *this;
  }

  const std::string& message() const noexcept { return message_; }
  const std::string& hint() const noexcept { return hint_; }
  ErrorCode code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string hint_;
  ErrorCode code_ = ErrorCode::None;
};

}  // namespace orv
