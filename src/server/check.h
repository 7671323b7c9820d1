// The configuration check of `Orvane -t` (`--check`): what an administrator
// runs before starting the daemon, as with `nginx -t`.
#pragma once

#include <cstdio>
#include <string>

namespace orv {

// Reads the configuration file without creating anything, reports every
// wrong line, then (when the file reads cleanly) runs the environment check
// as the service user and reports its problem with the hint the status page
// shows, as plain text. Started as root it first switches to the service
// user and group, as the daemon does. Writes to `out`; returns 0 when the
// daemon would start without a configuration error, 1 otherwise. Changes
// no file.
int checkConfiguration(FILE* out);

// The HTML hint of a configuration error as plain text for a terminal: list
// items become "- " lines, the bracketed commands indented lines.
std::string hintAsText(const std::string& html);

}  // namespace orv
