// Reading from and writing to the terminal for the pelorin command.
#include "client/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>

#include "base/number.h"
#include "base/sys.h"
#include "client/cli.h"

namespace orv::pelorin {

std::string readTerminalLine(int fd, size_t max) {
  std::string line;
  char c = 0;
  while (retryEintr([&] { return ::read(fd, &c, 1); }) == 1 && c != '\n' && line.size() < max) line += c;
  return line;
}

std::string askPassword(const std::string& user) {
  Fd tty = openFile("/dev/tty", O_RDWR);
  if (!tty) usageError("", "--user needs --password-file when there is no terminal to ask on");
  struct termios saved;
  bool quiet = ::tcgetattr(tty.get(), &saved) == 0;
  if (quiet) {
    struct termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.get(), TCSAFLUSH, &noEcho);
  }
  // The prompt comes once echo is off: what is typed after it is neither
  // shown nor thrown away by the flush above.
  writeAll(tty.get(), "password for " + user + ": ");
  std::string password = readTerminalLine(tty.get(), 1024);
  if (quiet) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  writeAll(tty.get(), std::string("\n"));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

bool askYesNo(const std::string& question) {
  Fd tty = openFile("/dev/tty", O_RDWR);
  if (!tty) return false;
  writeAll(tty.get(), question);
  std::string answer = readTerminalLine(tty.get(), 64);
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int askChoice(const std::string& question, int count) {
  Fd tty = openFile("/dev/tty", O_RDWR);
  if (!tty) return 0;
  writeAll(tty.get(), question);
  std::string answer = readTerminalLine(tty.get(), 64);
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  std::optional<int64_t> n = parseDecimal(answer, false);
  return n && *n >= 1 && *n <= count ? static_cast<int>(*n) : 0;
}

bool onTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace orv::pelorin
