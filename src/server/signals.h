// The daemon's signal handling. The handlers themselves only write one byte
// to a pipe (or, for the fatal signals, a prepared line with write(2)), so
// they never wait for the log mutex; a thread of its own does the logging,
// the log reopen of SIGHUP and the orderly end of SIGTERM.
#pragma once

#include <sys/types.h>

namespace orv {

class Log;

// Installs the handlers for SIGABRT, SIGBUS, SIGHUP, SIGPIPE, SIGSEGV and
// SIGTERM and starts the thread that acts on them. `mainPid` is the process
// that runs the accept loop: SIGTERM elsewhere (a forked child that has not
// yet run its program) ends that process at once with status 0.
void installSignalHandlers(Log& log, pid_t mainPid);

}  // namespace orv
