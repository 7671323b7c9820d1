// `Orvane -t`: the configuration file line by line, then the environment
// check, reported on the terminal; no file is created or changed.
#include "server/check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/sys.h"
#include "config/config.h"
#include "drive/environment.h"
#include "server/daemon.h"
#include "server/mail.h"

namespace orv {

namespace {

constexpr const char* kName = "Orvane";

// Every wrong line of the file, each as the reader words its first one. The
// reader itself stops reporting after the first; an administrator wants
// them all at once.
std::vector<std::string> lineErrors(const std::string& path, const std::string& text) {
  Config scratch(path);
  std::vector<std::string> errors;
  scratch.readLines(text, [&](const std::string& error) { errors.push_back(error); });
  return errors;
}

void trimLineEnd(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Prints an error of the check and the hint that says what to do.
void report(FILE* out, const std::string& error, const std::string& htmlHint) {
  if (!error.empty()) fprintf(out, "%s: %s\n", kName, error.c_str());
  fputs(hintAsText(htmlHint).c_str(), out);
}

// The hint of a file that does not read: the keys and their values are
// in Orvane.conf(5), an example configuration in the documentation.
std::string fileHint(const std::string& path) {
  return format(
      "Try\n<ul>\n<li>mend %s (Orvane.conf(5) lists every key and its values; "
      "/usr/share/doc/orvane/config.eg is an example), then run<br>[%s -t]</li></ul>",
      path.c_str(), kName);
}

// newAccount is open to every client (no setting closes it) and mails the
// password it makes: without a mail program each such request fails, and
// the administrator's command is the way to an account.
void warnWithoutMailProgram(FILE* out) {
  if (!findMailProgram().empty()) return;
  const char* path = getenv("PATH");
  fprintf(out,
          "%s: warning: no mail program %s on PATH (%s): accounts asked for with newAccount "
          "(pelorin account new) cannot be mailed, and are refused\n"
          "Try one of\n  - make accounts with %s --add-user NAME [EMAIL]\n"
          "  - install a mail program that provides %s (bsd-mailx, mailutils)\n",
          kName, kMailProgram, path ? path : "", kName, kMailProgram);
}

}  // namespace

std::string hintAsText(const std::string& html) {
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      size_t close = html.find('>', i);
      if (close == std::string::npos) break;
      std::string tag = html.substr(i + 1, close - i - 1);
      i = close;
      if (tag == "li") {
        trimLineEnd(out);
        out += "\n  - ";
      } else if (tag == "br") {
        trimLineEnd(out);
        out += "\n      ";
      }
      continue;
    }
    if (c == '[') {
      trimLineEnd(out);
      out += "\n      ";
    } else if (c == ']' || c == '\n') {
      // The commands end with their bracket; the HTML's own line breaks mean nothing.
    } else if (c == '&') {
      static const std::pair<const char*, char> kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'},
                                                               {"&quot;", '"'}};
      bool known = false;
      for (const auto& [name, ch] : kEntities) {
        if (html.compare(i, strlen(name), name) == 0) {
          out += ch;
          i += strlen(name) - 1;
          known = true;
          break;
        }
      }
      if (!known) out += c;
    } else {
      out += c;
    }
  }
  // Drop empty lines and the blanks at line ends.
  std::string text;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    trimLineEnd(line);
    if (line.find_first_not_of(' ') != std::string::npos) text += line + "\n";
    start = end + 1;
  }
  return text;
}

int checkConfiguration(FILE* out) {
  Config config;
  std::string text;
  if (!tryReadFile(config.configFile, &text)) {
    report(out, "can't open configFile " + config.configFile,
           format("Try one of\n<ul>\n<li>copy the example<br>[cp /usr/share/doc/orvane/config.eg %s]</li>\n"
                  "<li>name the configuration in the environment variable OrvaneConfig</li></ul>",
                  config.configFile.c_str()));
    return 1;
  }
  std::vector<std::string> errors = lineErrors(config.configFile, text);
  for (const std::string& e : errors) fprintf(out, "%s: %s\n", kName, e.c_str());
  if (!errors.empty()) {
    report(out, "", fileHint(config.configFile));
    return 1;
  }

  // The user and group the daemon would switch to come from the file.
  try {
    config.readFile();
  } catch (const Exception& e) {
    report(out, e.message(), fileHint(config.configFile));
    return 1;
  }
  std::string switchError = switchToServiceUser(config);
  if (!switchError.empty()) {
    report(out, "cannot switch to the service user: " + switchError,
           format("Try\n<ul>\n<li>set <b>user</b> and <b>group</b> in %s to the account the server runs as "
                  "(the package makes cdwriter)</li></ul>",
                  config.configFile.c_str()));
    return 1;
  }
  warnWithoutMailProgram(out);
  const EnvironmentCheck found = reload(config, geteuid(), getegid(), false);
  if (found.error) {
    report(out, found.error->message(), found.error->hint());
    return 1;
  }
  fprintf(out, "%s: configuration %s OK\n", kName, config.configFile.c_str());
  return 0;
}

}  // namespace orv
