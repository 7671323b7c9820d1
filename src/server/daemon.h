// Start-up of the daemon: arguments, background, pid file, listening socket,
// service user, log, environment check, shared services, accept loop.
#pragma once

#include <string>

namespace orv {

class Config;

// Runs the daemon; returns for the usage text, a start-up failure, or with 0
// after the orderly end that SIGTERM starts.
int daemonMain(int argc, char** argv);

// Gives up root for the configured group and user (with the user's
// supplementary groups). Returns an error text when a switch that root asked
// for failed; the caller must then stop, since the process would otherwise
// go on with privileges it should not have. Started as another user it only
// tries the switch and leaves a mismatch to the environment check.
std::string switchToServiceUser(const Config& config);

}  // namespace orv
