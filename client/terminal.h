// pelorin on the terminal: lines typed on it (a password without echo, a
// yes or no), and whether the output goes to one.
#pragma once

#include <cstddef>
#include <string>

namespace orv::pelorin {

// One line typed on `fd`: the bytes up to a LF (which is not kept) or the
// end of input; at most `max` of them are kept.
std::string readTerminalLine(int fd, size_t max);

// Asks for the password of `user` on /dev/tty without echo; a usage error
// when there is no terminal to ask on.
std::string askPassword(const std::string& user);

// Asks a yes-or-no question on /dev/tty; only "y" or "yes" is yes, and no
// terminal is no.
bool askYesNo(const std::string& question);

// Asks on /dev/tty for one of `count` choices numbered from 1: the number
// typed, or 0 for anything else (an empty line) and for no terminal.
int askChoice(const std::string& question, int count);

// True when the standard output is a terminal (progress is drawn in place).
bool onTerminal();

}  // namespace orv::pelorin
