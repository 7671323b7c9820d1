// Sending a short notice through the system's mail program.
#pragma once

#include <functional>
#include <string>

namespace orv {

// The mail program, found through PATH.
constexpr const char* kMailProgram = "mail";

// The mail program found through PATH (findInPath) when it is an
// executable file; "" when there is none.
std::string findMailProgram();

// Runs "mail -s <subject> <address>" found through PATH, directly (no
// shell), writes `text` to its standard input and waits for it. True when it
// ends with status 0. An address that starts with "-" is never passed on
// (it would be read as an option) and gives false.
bool sendMail(const std::string& subject, const std::string& address, const std::string& text);

// The form in which the server holds its mailer, so tests can stand in.
using MailFunction = std::function<bool(const std::string& subject, const std::string& address,
                                        const std::string& text)>;

}  // namespace orv
