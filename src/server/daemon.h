// Start-up of the daemon: arguments, background, pid file, listening socket,
// service user, log, environment check, shared services, accept loop.
#pragma once

namespace orv {

// Runs the daemon; returns only for the usage text or a start-up failure.
int daemonMain(int argc, char** argv);

}  // namespace orv
