// The daemon's signal handling. The handlers themselves only write one byte
// to a pipe (or, for the fatal signals, a prepared line with write(2)), so
// they never wait for the log mutex; a thread of its own does the logging,
// the log reopen of SIGHUP and starts the orderly end of SIGTERM.
#pragma once

#include <sys/types.h>

#include <functional>

namespace orv {

class Log;

// Blocks SIGHUP and SIGTERM in the calling thread, and so in the threads it
// starts afterwards. The daemon's main thread calls it before it starts any
// thread: the signal thread is then the only one that takes these signals,
// and it wakes at least every 200 ms (see signals.cc), so they are acted on
// even where a sanitizer defers a handler to its thread's next library call.
// The tool processes get an empty mask (Process).
void blockQueuedSignals();

// Waits up to `seconds` for a SIGTERM while the signals are blocked
// (blockQueuedSignals) and no handler is installed yet, as in start-up;
// true when one came (it is then taken, not left pending).
bool terminateRequestedWithin(int seconds);

// Installs the handlers for SIGABRT, SIGBUS, SIGHUP, SIGPIPE, SIGSEGV and
// SIGTERM, blocks SIGHUP and SIGTERM in the calling thread and starts the
// thread that acts on them. `mainPid` is the process that runs the accept
// loop: SIGTERM elsewhere (a forked child that has not yet run its program)
// ends that process at once with status 0. In the main process SIGTERM
// writes its log line and then calls `onTerminate` on the signal thread,
// which starts the orderly end (it must not block; a second SIGTERM calls
// it again). Without one, SIGTERM ends the process by its default action.
void installSignalHandlers(Log& log, pid_t mainPid, std::function<void()> onTerminate = {});

// Ends the signal thread and waits for it; the fatal signals' lines go to
// standard error from then on. Called at the orderly end, before the log
// and whatever `onTerminate` reaches are destroyed; SIGHUP and SIGTERM
// stay blocked, and so have no effect any more.
void stopSignalHandling();

}  // namespace orv
